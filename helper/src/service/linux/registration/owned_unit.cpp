#include "service/linux/registration/owned_unit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "base/system.hpp"
#include "base/utf8.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

namespace {

Result<std::string> read_whole_file(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const UniqueFd fd = TRY(sys::open(path, O_RDONLY | O_NOFOLLOW));
    return sys::read_all(fd.get());
}

} // namespace

Status check_owned_unit_text(std::string_view text, std::string_view executable,
                             std::optional<std::uint32_t> expected_owner) {
    const std::string expected_exec_start = unit_exec_start(executable);
    const UnitLines lines = unit_lines(text);

    if (lines.exec_starts.size() != 1 || lines.exec_starts.front() != expected_exec_start) {
        return fail(std::string(UNIT_NAME) + " belongs to another or unknown installation; refusing to change it");
    }
    const std::uint32_t owner = unit_owner(lines).value_or(0u);
    if (owner == 0) {
        return fail("existing helper unit has no unique owner");
    }
    if (expected_owner && owner != *expected_owner) {
        return fail("the Helper is already installed for UID " + std::to_string(owner) +
                    "; uninstall it as that user first");
    }
    return {};
}

Result<std::optional<std::string>> read_owned_unit_text(std::string_view executable,
                                                        std::optional<std::uint32_t> expected_owner) {
    const std::string path(UNIT_FILE_PATH);
    Result<struct stat> found = sys::lstat(path);
    if (!found) {
        if (found.error().os_error() == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(std::move(found).error().context("inspect " + path));
    }
    const struct stat& status = *found;
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 0022) != 0) {
        return fail(path + " is not a safe root-owned regular unit file; refusing to change it");
    }
    std::string text = TRY_CONTEXT(read_whole_file(path), "read " + path);
    if (!is_utf8(text)) {
        return fail(ErrorChain("read " + path, {"stream did not contain valid UTF-8"}));
    }
    TRY(check_owned_unit_text(text, executable, expected_owner));
    return std::optional<std::string>(std::move(text));
}

Result<bool> read_owned_unit(std::string_view executable, std::optional<std::uint32_t> expected_owner) {
    return TRY(read_owned_unit_text(executable, expected_owner)).has_value();
}

} // namespace vantrel
