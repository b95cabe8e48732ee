#include "service/linux/registration/helper_executable.hpp"

#include <sys/stat.h>

#include "base/system.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

enum class StickyDirectory {
    Refused,
    Accepted,
};

Status ensure_root_controlled(const std::string& path, StickyDirectory sticky = StickyDirectory::Refused) {
    const struct stat status = TRY_CONTEXT(sys::stat(path), "inspect " + path);
    // In a sticky directory of root's (such as /tmp) only root may rename or remove what root
    // put there, however many users may write into it.
    const bool shared_writes_harmless = sticky == StickyDirectory::Accepted && (status.st_mode & S_ISVTX) != 0;
    if (status.st_uid != 0 || ((status.st_mode & 0022) != 0 && !shared_writes_harmless)) {
        return fail(path + " must be owned by root and not writable by group or others to run as a service; install "
                           "the package instead of running an unpacked bundle");
    }
    return {};
}

// Whoever may rename a directory on the way to the executable may put a program of their own
// at its path, which systemd would then run as root. Checked from the top, so the first
// directory named is the outermost one a user other than root controls.
Status ensure_root_controlled_ancestors(const std::string& directory) {
    for (std::size_t slash = 0; slash != std::string::npos; slash = directory.find('/', slash + 1)) {
        TRY(ensure_root_controlled(slash == 0 ? "/" : directory.substr(0, slash), StickyDirectory::Accepted));
    }
    return {};
}

} // namespace

Result<std::string> helper_executable_path() {
    const std::string link = TRY_CONTEXT(sys::process_executable(), "resolve helper executable path");
    return TRY_CONTEXT(sys::realpath(link), "canonicalize helper executable path");
}

Status ensure_installable_executable(std::string_view executable) {
    // The unit file is line-based and its quoting has no escape for line breaks.
    if (!is_utf8(executable) || executable.find_first_of("\n\r") != std::string_view::npos) {
        return fail("helper executable path cannot be represented safely in a systemd unit");
    }
    const auto slash = executable.rfind('/');
    if (slash == std::string_view::npos || executable == "/") {
        return fail("helper executable has no parent directory");
    }
    const std::string file(executable);
    const std::string directory(slash == 0 ? "/" : executable.substr(0, slash));
    TRY(ensure_root_controlled(file));
    TRY(ensure_root_controlled(directory));
    TRY(ensure_root_controlled_ancestors(directory));
    return {};
}

} // namespace vantrel
