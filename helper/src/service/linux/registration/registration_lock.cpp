/*
 * Gives install and uninstall a lock that one process at a time can hold. acquire works from the
 * outside in: it checks /run, creates or accepts the registration directory, checks that, then
 * opens, checks and locks the file inside. Each step relies on the one before, because a directory
 * others could write to would let them replace what it holds.
 */
#include "service/linux/registration/registration_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "base/system.hpp"
#include "base/utf8.hpp"

namespace vantrel {

Status ensure_secure_registration_path(std::string_view path, DirectoryPrivacy privacy) {
    const std::string owned(path);
    const struct stat status = TRY_CONTEXT(sys::lstat(owned), "inspect " + lossy_utf8(path));
    // Mode 0755 passes NoSharedWrite, as 0755 & 0022 is 0, but fails PrivateOnly, as 0755 & 0077
    // is 0055.
    const mode_t forbidden = privacy == DirectoryPrivacy::PrivateOnly ? 0077 : 0022;
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & forbidden) != 0) {
        return fail(lossy_utf8(path) + " must be a safe root-owned directory without symlinks");
    }
    return {};
}

Result<RegistrationLock> RegistrationLock::acquire() {
    TRY(ensure_secure_registration_path("/run", DirectoryPrivacy::NoSharedWrite));
    if (sys::geteuid() != 0) {
        return fail("helper service registration requires root");
    }

    const std::string directory(REGISTRATION_DIRECTORY);
    // Whatever already sits at the path is judged by the check that follows.
    if (Status made = sys::mkdir(directory, 0700); !made && made.error().os_error() != EEXIST) {
        return fail(std::move(made).error().context("create helper registration directory"));
    }
    TRY(ensure_secure_registration_path(directory, DirectoryPrivacy::PrivateOnly));

    const std::string lock_path = directory + "/" + std::string(REGISTRATION_LOCK_NAME);
    UniqueFd fd =
        TRY_CONTEXT(sys::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600), "open helper registration lock");
    const struct stat status = TRY_CONTEXT(sys::fstat(fd.get()), "inspect helper registration lock");
    // A second hard link would let whoever can reach the other name share the lock file.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 0077) != 0 || status.st_nlink != 1) {
        return fail("helper registration lock must be a private root-owned regular file");
    }
    // The lock belongs to the open file description, so moving fd into the result keeps it held.
    TRY_CONTEXT(sys::flock(fd.get(), LOCK_EX | LOCK_NB), "another helper service registration is active");
    return RegistrationLock(std::move(fd));
}

} // namespace vantrel
