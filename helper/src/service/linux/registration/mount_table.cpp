/*
 * Turns the text of /proc/self/mountinfo into entries and follows them along a path. The lookup
 * starts at the root mount and descends by parent ID, so its result lists the mounts in the order
 * a walk from "/" enters them, each with the number of path components at which it begins. The
 * refusal test looks at a single entry's options and type and does not depend on the path.
 */
#include "service/linux/registration/mount_table.hpp"

#include <algorithm>
#include <charconv>

namespace vantrel {

namespace {

// The fields are views into the text, which must outlive them. Empty fields are kept: "a,,b" gives
// three, and text ending in the separator gives an empty last one, so callers that do not want
// them skip them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// The whole field must be a number that fits 64 bits: "12x" stops before the end, a sign or blank
// is not accepted by from_chars, and overflow is reported as an error.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, line feed and backslash in a path as a backslash and three
// octal digits.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes 4 << 3 = 32, a blank, and "\134" becomes 64 + 24 + 4 = 92, a backslash.
        // The scan moves on past the three digits, so a decoded backslash is not read as the start
        // of another escape.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// "/" for 0 components, else "/a/b" for the first `count` components.
std::string prefix_of(const std::vector<std::string_view>& components, std::size_t count) {
    std::string prefix;
    for (std::size_t i = 0; i < count; ++i) {
        prefix += '/';
        prefix += components[i];
    }
    return prefix.empty() ? "/" : prefix;
}

} // namespace

Result<std::vector<MountEntry>> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> table;
    std::size_t number = 0;
    for (std::string_view line : split(text, '\n')) {
        ++number;
        if (line.empty()) {
            continue;
        }
        // ID, parent ID, device, root, mount point, options, optional fields, "-", type, ...
        const std::vector<std::string_view> fields = split(line, ' ');
        // The number of optional fields varies, so the "-" has to be searched for. Starting at
        // index 6 keeps a root or mount point called "-" from matching, and a match there proves
        // that fields 4 and 5, read below, exist.
        const auto separator = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
        const auto id = fields.size() > 1 ? decimal(fields[0]) : std::nullopt;
        const auto parent_id = fields.size() > 1 ? decimal(fields[1]) : std::nullopt;
        if (separator == fields.end() || separator + 1 == fields.end() || !id || !parent_id) {
            return fail("unexpected line " + std::to_string(number) + " in /proc/self/mountinfo");
        }
        MountEntry entry;
        entry.id = *id;
        entry.parent_id = *parent_id;
        // Decoded only after the split, since a blank inside the path would otherwise have been
        // taken for a field boundary.
        entry.mount_point = unescaped(fields[4]);
        for (std::string_view option : split(fields[5], ',')) {
            entry.options.emplace_back(option);
        }
        entry.filesystem_type = unescaped(*(separator + 1));
        table.push_back(std::move(entry));
    }
    return table;
}

Result<std::vector<MountCrossing>> mounts_on_path(const std::vector<MountEntry>& table, std::string_view path) {
    auto has_id = [&](std::uint64_t id) {
        return std::any_of(table.begin(), table.end(), [&](const MountEntry& entry) { return entry.id == id; });
    };
    // The root mount's parent lies outside this namespace (or chroot), or is the mount itself.
    std::vector<const MountEntry*> roots;
    for (const MountEntry& entry : table) {
        // A further mount stacked on "/" has its parent in the table, so it is not counted as a
        // root here; the loop at depth 0 finds it as a child.
        if (entry.mount_point == "/" && (entry.parent_id == entry.id || !has_id(entry.parent_id))) {
            roots.push_back(&entry);
        }
    }
    // From here on the list of crossings has at least one element, the root at depth 0, which the
    // search below and the callers' indexing rely on.
    if (roots.size() != 1) {
        return fail("/proc/self/mountinfo has no single root mount");
    }

    std::vector<std::string_view> components;
    for (std::string_view component : split(path, '/')) {
        if (!component.empty()) {
            components.push_back(component);
        }
    }
    std::vector<MountCrossing> crossings = {{*roots.front(), 0}};
    // For /usr/lib/x, take mount 1 at "/", mount 30 on /usr with parent 1, and mount 31 on
    // /usr/lib with parent 30. Depth 1 adds 30 and depth 2 adds 31. Another mount on /usr/lib
    // whose parent is 1 lies hidden beneath 30 and is not matched.
    for (std::size_t depth = 0; depth <= components.size(); ++depth) {
        const std::string prefix = prefix_of(components, depth);
        // Mounts over this directory are children of the mount it lies on; each one mounted
        // there later is a child of the one before.
        for (bool found = true; found;) {
            found = false;
            // Copied as a number, because adding to the vector may move its elements while the
            // table is still being scanned.
            const std::uint64_t current = crossings.back().mount.id;
            for (const MountEntry& entry : table) {
                // A root mount that is its own parent would match itself again and again without
                // the ID comparison.
                if (entry.parent_id == current && entry.id != current && entry.mount_point == prefix) {
                    crossings.push_back({entry, depth});
                    found = true;
                }
            }
            // Only a table with an ID used twice can lead round in a circle.
            if (crossings.size() > table.size()) {
                return fail("/proc/self/mountinfo has a mount ID more than once");
            }
        }
    }
    return crossings;
}

std::optional<std::string> mount_refusal(const MountEntry& mount) {
    for (const char* option : {"nosuid", "nodev"}) {
        if (std::find(mount.options.begin(), mount.options.end(), option) != mount.options.end()) {
            return std::string("must not be ") + option + " (as removable media and user mounts are)";
        }
    }
    const std::string& type = mount.filesystem_type;
    // The dot matters: "fuse.sshfs" is refused, while "fusectl", the kernel's own control
    // filesystem, is not.
    if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) {
        return "must not be a FUSE filesystem (" + type + "), whose files a user-space server provides";
    }
    return std::nullopt;
}

} // namespace vantrel
