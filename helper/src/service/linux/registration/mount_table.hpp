#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

// One line of /proc/self/mountinfo, with the fields the registration looks at.
struct MountEntry {
    std::uint64_t id = 0;
    std::uint64_t parent_id = 0;
    // With the kernel's octal escapes (such as \040 for a blank) decoded.
    std::string mount_point;
    // The options of this mount, not of its filesystem: "rw", "nosuid", "nodev", ...
    std::vector<std::string> options;
    std::string filesystem_type;

    bool operator==(const MountEntry&) const = default;
};

// Fails on a line without the fields and separator the kernel always writes.
Result<std::vector<MountEntry>> parse_mountinfo(std::string_view text);

// A mount that a path lies on: `depth` is the number of components of its mount point, 0 for "/".
struct MountCrossing {
    MountEntry mount;
    std::size_t depth = 0;

    bool operator==(const MountCrossing&) const = default;
};

// The mounts that the lookup of the absolute, canonical `path` passes through, outermost first:
// the namespace's root mount, then each mount over the path or one of its directories that is
// visible there. The table is followed as a tree, from each mount to its children, so a mount
// hidden by another over a directory above it is not crossed. Mounts stacked on one mount point
// are all listed, the lowest first, with the same depth. Fails when the table has no single
// root mount.
Result<std::vector<MountCrossing>> mounts_on_path(const std::vector<MountEntry>& table, std::string_view path);

// Why a user might control what a mount shows, as "must not ..." for a message, or nothing.
std::optional<std::string> mount_refusal(const MountEntry& mount);

} // namespace vantrel
