#include "base/owned_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/system.hpp"
#include "base/system_error.hpp"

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

// The file system type of the mount with ID `id`, from this process's mount table.
Result<std::string> mount_type(std::uint64_t id) {
    const UniqueFd table = TRY(sys::open("/proc/self/mountinfo", O_RDONLY));
    const std::string text = TRY(sys::read_all(table.get()));
    const std::string prefix = std::to_string(id) + " ";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS] - TYPE SOURCE OPTIONS"; the
        // fields before the dash escape their spaces, so " - " is the separator alone.
        const std::size_t dash = line.find(" - ");
        if (!line.starts_with(prefix) || dash == std::string_view::npos) {
            continue;
        }
        const std::string_view rest = line.substr(dash + 3);
        return std::string(rest.substr(0, rest.find(' ')));
    }
    return fail("mount " + std::to_string(id) + " is not in the mount table");
}

// A user may mount a FUSE file system on any directory of theirs (through fusermount), and
// every look into it is a request to the user's daemon, which may hold it for good: once the
// daemon has taken a request, not even SIGKILL ends the process that waits on it. The user's
// directory is judged without asking its file system (statx does not sync the attributes), and
// one on FUSE is never looked into.
Status check_not_user_mounted(int directory, const std::string& path) {
    struct statx found {};
    if (::statx(directory, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &found) != 0) {
        return fail(last_os_error().context("inspect " + path));
    }
    if ((found.stx_mask & STATX_MNT_ID) == 0) {
        return fail("inspect " + path + ": the kernel does not name its mount");
    }
    const std::string type = TRY_CONTEXT(mount_type(found.stx_mnt_id), "inspect " + path);
    if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) {
        return fail(path + " lies on a file system its user mounted (" + type + ")");
    }
    return {};
}

// openat beneath `directory` that crosses no mount point, the last component's included, and
// follows no link: below the user's runtime directory nothing else can be mounted over a step.
Result<UniqueFd> open_beneath(int directory, const std::string& name, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd = -1;
    do {
        fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(last_os_error());
    }
    return UniqueFd(static_cast<int>(fd));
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
        // O_DIRECTORY then refuses. The first step is the user's runtime directory, which is a
        // mount of its own (systemd's); no step after it may be one.
        directory = i == 0 ? TRY_CONTEXT(sys::openat(directory.get(), names[i], O_PATH | O_DIRECTORY | O_NOFOLLOW),
                                         "open the directory " + path)
                           : TRY_CONTEXT(open_beneath(directory.get(), names[i], O_PATH | O_DIRECTORY | O_NOFOLLOW),
                                         "open the directory " + path);
        if (i == 0) {
            TRY(check_not_user_mounted(directory.get(), path));
        }
        const struct stat found = TRY_CONTEXT(sys::fstat(directory.get()), "inspect " + path);
        TRY(check_owner(found, owner, path));
    }
    path += "/" + names.back();
    // Non-blocking, so that a FIFO opens at once and is then refused as what it is; a link is
    // refused by the open itself (ELOOP); a terminal never becomes this process's.
    const UniqueFd file = TRY_CONTEXT(
        open_beneath(directory.get(), names.back(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY), "open " + path);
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
