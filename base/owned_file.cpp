#include "base/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "base/system.hpp"

namespace vantrel {

namespace {

std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        if (end > start) {
            names.emplace_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

Status check_owner(const struct stat& found, uid_t owner, const std::string& path) {
    if (found.st_uid != owner) {
        return fail(path + " belongs to UID " + std::to_string(found.st_uid) + ", not to UID " + std::to_string(owner));
    }
    return {};
}

} // namespace

Result<std::string> read_owned_file(const std::string& base, std::string_view relative, uid_t owner, std::size_t most) {
    const std::vector<std::string> names = components(relative);
    if (names.empty()) {
        return fail("no file named below " + base);
    }
    for (const std::string& name : names) {
        if (name == "." || name == "..") {
            return fail(std::string(relative) + " is not a plain path below " + base);
        }
    }
    UniqueFd directory = TRY_CONTEXT(sys::open(base, O_PATH | O_DIRECTORY), "open " + base);
    std::string path = base;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        // Each step is checked before the next is taken, so a step that is not the user's own
        // is never looked into.
        path += "/" + names[i];
        // ENOTDIR here also means a link: O_NOFOLLOW with O_PATH opens the link itself, which
        // O_DIRECTORY then refuses.
        directory = TRY_CONTEXT(sys::openat(directory.get(), names[i], O_PATH | O_DIRECTORY | O_NOFOLLOW),
                                "open the directory " + path);
        const struct stat found = TRY_CONTEXT(sys::fstat(directory.get()), "inspect " + path);
        TRY(check_owner(found, owner, path));
    }
    path += "/" + names.back();
    // Non-blocking, so that a FIFO opens at once and is then refused as what it is; a link is
    // refused by the open itself (ELOOP); a terminal never becomes this process's.
    const UniqueFd file = TRY_CONTEXT(
        sys::openat(directory.get(), names.back(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY), "open " + path);
    const struct stat found = TRY_CONTEXT(sys::fstat(file.get()), "inspect " + path);
    if (!S_ISREG(found.st_mode)) {
        return fail(path + " is not a regular file");
    }
    TRY(check_owner(found, owner, path));
    if (found.st_size < 0 || static_cast<std::size_t>(found.st_size) > most) {
        return fail(path + " is larger than " + std::to_string(most) + " bytes");
    }
    // The size may have grown since: one byte more than allowed is the most ever read.
    std::string text(most + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t read =
            TRY_CONTEXT(sys::read(file.get(), std::span<char>(text.data() + got, text.size() - got)), "read " + path);
        if (read == 0) {
            break;
        }
        got += read;
    }
    if (got > most) {
        return fail(path + " is larger than " + std::to_string(most) + " bytes");
    }
    text.resize(got);
    return text;
}

} // namespace vantrel
