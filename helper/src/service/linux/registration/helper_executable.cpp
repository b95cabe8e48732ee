#include "service/linux/registration/helper_executable.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/system_error.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

Status ensure_root_controlled(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return fail(last_os_error().context("inspect " + path));
    }
    if (status.st_uid != 0 || (status.st_mode & 0022) != 0) {
        return fail(path + " must be owned by root and not writable by group or others to run as a service; install "
                           "the package instead of running an unpacked bundle");
    }
    return {};
}

} // namespace

Result<std::string> helper_executable_path() {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) {
        return fail(last_os_error().context("resolve helper executable path"));
    }
    const std::string link(target.data(), static_cast<std::size_t>(length));
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(link.c_str(), nullptr), &std::free);
    if (!canonical) {
        return fail(last_os_error().context("canonicalize helper executable path"));
    }
    return std::string(canonical.get());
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
    return {};
}

} // namespace vantrel
