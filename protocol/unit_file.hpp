#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The complete unit file for `executable` run for the owner `uid`/`gid`. It depends on nothing
// else, so the ExecStart line identifies an installation.
std::string unit_contents(std::string_view executable, std::uint32_t uid, std::uint32_t gid);

// Whether `text` is byte for byte the unit file unit_contents() writes for `executable`, for the
// owner and group it names.
bool is_unit_contents(std::string_view text, std::string_view executable);

} // namespace vantrel
