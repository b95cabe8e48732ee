#include "service/hub/core_verification.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>

#include "base/system.hpp"
#include "protocol/core_digest.hpp"
#include "service/hub/sha256.hpp"

namespace vantrel {

namespace {

// The parent of an absolute path; "/" and names without a slash have none.
std::optional<std::string> parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") {
        return std::nullopt;
    }
    // A slash at index 0 is itself the parent: "/helper" gives "/", where substr would give an
    // empty string; "/opt/app/helper" gives "/opt/app".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Adds a slash only where one is missing, so "/" yields "/VantrelCore" and not "//VantrelCore".
std::string joined(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace

Result<std::string> running_executable_path() {
    Result<std::string> path = sys::process_executable();
    // Only a missing link gets this hint; other errors are passed on unchanged.
    if (!path && path.error().os_error() == ENOENT) {
        return fail("no /proc/self/exe available. Is /proc mounted?");
    }
    return path;
}

Result<std::string> core_path() {
    std::string helper = TRY(running_executable_path());
    auto directory = parent_of(helper);
    if (!directory) {
        return fail("helper executable has no parent directory");
    }
    return joined(*directory, CORE_EXECUTABLE_NAME);
}

Result<VerifiedCore> verify_core() {
    std::string path = TRY(core_path());
    // core_path() always ends in "/VantrelCore", so the parent exists.
    std::string directory = parent_of(path).value_or("/");

    UniqueFd file = TRY(sys::open(path, O_RDONLY));
    std::string digest = TRY(sha256_hex(file.get()));
    // Compared as text, so both digests must use the same hex letter case.
    if (digest != expected_core_sha256()) {
        return fail("Core executable SHA256 mismatch");
    }
    return VerifiedCore{std::move(path), std::move(directory), std::move(file)};
}

} // namespace vantrel
