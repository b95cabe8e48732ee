#include "service/linux/registration/owned_unit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "base/system.hpp"
#include "base/utf8.hpp"
#include "service/hub/owner.hpp"
#include "base/text_lines.hpp"
#include "protocol/unit_file.hpp"

namespace vantrel {

namespace {

Result<std::string> read_whole_file(const std::string& path) {
    const UniqueFd fd = TRY(sys::open(path, O_RDONLY | O_NOFOLLOW));
    return sys::read_all(fd.get());
}

// systemd ignores leading white space on a line, so an indented ExecStart= still counts.
bool is_exec_start_line(std::string_view line) { return trim_leading_white_space(line).starts_with("ExecStart="); }

} // namespace

Status check_owned_unit_text(std::string_view text, std::string_view executable,
                             std::optional<std::uint32_t> expected_owner) {
    const std::string expected_exec_start = "ExecStart=" + quoted_unit_argument(executable);
    const std::string owner_key = "Environment=" + std::string(OWNER_UID_VARIABLE) + "=";
    const std::vector<std::string_view> lines = text_lines(text);

    std::optional<std::string_view> exec_start;
    bool repeated_exec_start = false;
    std::optional<std::string_view> owner_value;
    bool repeated_owner = false;
    for (std::string_view line : lines) {
        if (is_exec_start_line(line)) {
            repeated_exec_start = repeated_exec_start || exec_start.has_value();
            if (!exec_start) {
                exec_start = line;
            }
        }
        if (line.starts_with(owner_key)) {
            repeated_owner = repeated_owner || owner_value.has_value();
            if (!owner_value) {
                owner_value = line.substr(owner_key.size());
            }
        }
    }

    if (!exec_start || *exec_start != expected_exec_start || repeated_exec_start) {
        return fail(std::string(UNIT_NAME) + " belongs to another or unknown installation; refusing to change it");
    }
    // The parse error is left out: the message already says what is wrong with the file.
    const std::uint32_t owner = owner_value && !repeated_owner ? parse_owner_id(*owner_value).value_or(0u) : 0u;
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
