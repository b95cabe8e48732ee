#include "service/linux/registration/unit_file_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "base/system.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

namespace {

// The directory of the unit path. The leading dot and the suffix keep systemd from taking the
// file for a unit; the registration lock guarantees that only this run uses the name.
const std::string TEMPORARY_PATH = "/etc/systemd/system/.vantrel-helper.service.new";
const std::string UNIT_DIRECTORY = "/etc/systemd/system";

Status sync_directory(const std::string& path) {
    const UniqueFd fd = TRY(sys::open(path, O_RDONLY | O_DIRECTORY));
    return sys::fsync(fd.get());
}

// Removes the temporary file unless the rename took it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            // Best effort on the way out of a failure that is already being reported; the next
            // run removes a leftover before it starts.
            (void)sys::unlink(path_);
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
    if (Status removed = sys::unlink(TEMPORARY_PATH); !removed && removed.error().os_error() != ENOENT) {
        return fail(std::move(removed).error().context(write_context));
    }
    const UniqueFd fd =
        TRY_CONTEXT(sys::open(TEMPORARY_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644), write_context);
    TemporaryFile temporary(TEMPORARY_PATH);
    TRY_CONTEXT(sys::write_all(fd.get(), contents), write_context);
    // The umask may have narrowed the creation mode; systemd and users must be able to read it.
    TRY_CONTEXT(sys::fchmod(fd.get(), 0644), "secure " + unit_path);
    TRY_CONTEXT(sys::fsync(fd.get()), write_context);
    TRY_CONTEXT(sys::rename(TEMPORARY_PATH, unit_path), write_context);
    temporary.keep();
    TRY_CONTEXT(sync_directory(UNIT_DIRECTORY), write_context);
    return {};
}

} // namespace vantrel
