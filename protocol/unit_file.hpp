#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/protocol.hpp"

namespace vantrel {

using client::OWNER_GID_VARIABLE;
using client::OWNER_UID_VARIABLE;
using client::UNIT_FILE_PATH;
using client::UNIT_NAME;

// The first byte of `path` that systemd refuses in the program of an ExecStart line ("Executable
// name contains special characters"), whatever the quoting: a control character (tab, line
// breaks and DEL included), a double or single quote, or a backslash. A unit naming such a
// program fails to load, so it can never be started.
std::optional<char> systemd_refused_character(std::string_view path);

// Why `path` cannot be the helper's ExecStart program, in words that name the character; nothing
// when it can. Beyond what systemd refuses, the unit file is UTF-8 text, which a path that is not
// UTF-8 could only be written into changed.
std::optional<std::string> unit_path_refusal(std::string_view path);

// The path as one double-quoted unit-file word: quotes and backslashes escaped, percent signs
// doubled so systemd does not read them as specifiers, invalid UTF-8 replaced by U+FFFD.
// Line breaks are not escaped; callers refuse such paths before writing a unit.
std::string quoted_unit_argument(std::string_view path);

// The path in a word quoted_unit_argument() wrote: nothing for any other word (unquoted, with an
// escape or a percent sign it does not write, or with text after the closing quote), so that a
// path is only ever read back from a word that quotes it exactly.
std::optional<std::string> unquoted_unit_argument(std::string_view word);

// The only validator of owner IDs, in the unit file and in the environment it gives the service:
// decimal, optional "+", surrounding white space, not 0.
Result<std::uint32_t> parse_owner_id(std::string_view text);

// The complete unit file for `executable` run for the owner `uid`/`gid`. It depends on nothing
// else, so the ExecStart line identifies an installation.
std::string unit_contents(std::string_view executable, std::uint32_t uid, std::uint32_t gid);

// The ExecStart= line unit_contents() writes for `executable`, without its line break: a unit
// whose one ExecStart= line is this one was written for `executable`.
std::string unit_exec_start(std::string_view executable);

// Whether `text` is byte for byte the unit file unit_contents() writes for `executable`, for the
// owner and group it names.
bool is_unit_contents(std::string_view text, std::string_view executable);

// The lines of a unit file's text that say what it runs and whom it serves, as the helper reads
// its own unit before changing it: lines end at an LF (a CR before it belongs to the ending).
struct UnitLines {
    // Every ExecStart= line, whole; systemd ignores leading white space on a line, so an indented
    // one counts too.
    std::vector<std::string_view> exec_starts;
    // The value of every line that sets the owner ("Environment=<OWNER_UID_VARIABLE>=<value>").
    std::vector<std::string_view> owners;
};
UnitLines unit_lines(std::string_view text);

// The helper a unit runs: the path of its one ExecStart= line, as unit_contents() writes it.
// Nothing when there is no such line, more than one, or one unit_contents() does not write.
std::optional<std::string> unit_executable(const UnitLines& lines);

// The owner a unit serves: the ID of its one owner line. Nothing when there is none, more than
// one, or one parse_owner_id() refuses.
std::optional<std::uint32_t> unit_owner(const UnitLines& lines);

} // namespace vantrel
