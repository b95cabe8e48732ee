#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace vantrel {

using client::UNIT_FILE_PATH;
using client::UNIT_NAME;

// The path as one double-quoted unit-file word: quotes and backslashes escaped, percent signs
// doubled so systemd does not read them as specifiers, invalid UTF-8 replaced by U+FFFD.
// Line breaks are not escaped; callers refuse such paths before writing a unit.
std::string quoted_unit_argument(std::string_view path);

// The complete unit file for `executable` run for the owner `uid`/`gid`. It depends on nothing
// else, so the ExecStart line identifies an installation.
std::string unit_contents(std::string_view executable, std::uint32_t uid, std::uint32_t gid);

} // namespace vantrel
