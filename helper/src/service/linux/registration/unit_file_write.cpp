#include "service/linux/registration/unit_file_write.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "service/linux/registration/unit_file.hpp"

namespace vantrel {

namespace {

// The directory of the unit path. The leading dot and the suffix keep systemd from taking the
// file for a unit; the registration lock guarantees that only this run uses the name.
const std::string TEMPORARY_PATH = "/etc/systemd/system/.vantrel-helper.service.new";
const std::string UNIT_DIRECTORY = "/etc/systemd/system";

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status sync_directory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        return fail(last_os_error());
    }
    return {};
}

// Removes the temporary file unless the rename took it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

} // namespace

Status write_unit_file(std::string_view contents) {
    const std::string unit_path(UNIT_FILE_PATH);
    const std::string write_context = "write " + unit_path;

    // A run that died before its rename may have left the file behind.
    if (::unlink(TEMPORARY_PATH.c_str()) != 0 && errno != ENOENT) {
        return fail(last_os_error().context(write_context));
    }
    UniqueFd fd(::open(TEMPORARY_PATH.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return fail(last_os_error().context(write_context));
    }
    TemporaryFile temporary(TEMPORARY_PATH);
    TRY_CONTEXT(write_all(fd.get(), contents), write_context);
    // The umask may have narrowed the creation mode; systemd and users must be able to read it.
    if (::fchmod(fd.get(), 0644) != 0) {
        return fail(last_os_error().context("secure " + unit_path));
    }
    if (::fsync(fd.get()) != 0) {
        return fail(last_os_error().context(write_context));
    }
    if (::rename(TEMPORARY_PATH.c_str(), unit_path.c_str()) != 0) {
        return fail(last_os_error().context(write_context));
    }
    temporary.keep();
    TRY_CONTEXT(sync_directory(UNIT_DIRECTORY), write_context);
    return {};
}

} // namespace vantrel
