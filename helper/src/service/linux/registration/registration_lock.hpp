#pragma once

#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel {

inline constexpr std::string_view REGISTRATION_DIRECTORY = "/run/vantrel-helper-registration";
inline constexpr std::string_view REGISTRATION_LOCK_NAME = "registration.lock";

enum class DirectoryPrivacy {
    // Others may read and enter it, but only root may write (mode bits 0022 clear).
    NoSharedWrite,
    // Only root may use it at all (mode bits 0077 clear).
    PrivateOnly,
};

// Passes when `path` itself (not a symbolic link) is a directory of uid 0 with no forbidden
// permission bit.
Status ensure_secure_registration_path(std::string_view path, DirectoryPrivacy privacy);

// The exclusive lock that serialises install and uninstall runs across processes. It is
// released when the value is dropped; the descriptor is close-on-exec, so children started
// while it is held never hold it.
class RegistrationLock {
public:
    // Never waits: a lock held elsewhere is an error.
    static Result<RegistrationLock> acquire();

private:
    explicit RegistrationLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

} // namespace vantrel
