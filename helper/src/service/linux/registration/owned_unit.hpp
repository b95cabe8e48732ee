#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantrel {

// Decides whether the unit file on disk may be changed by the helper at `executable`. Returns
// false when there is no unit file, true when there is one that is root's, not writable by
// others, and written by this helper: its one ExecStart line names `executable` and it names
// exactly one owner. With `expected_owner` set, that owner must also be the one named.
Result<bool> read_owned_unit(std::string_view executable, std::optional<std::uint32_t> expected_owner);

// The same, with the text of the unit file that passed.
Result<std::optional<std::string>> read_owned_unit_text(std::string_view executable,
                                                        std::optional<std::uint32_t> expected_owner);

// The content checks of read_owned_unit, for the text of a unit file.
Status check_owned_unit_text(std::string_view text, std::string_view executable,
                             std::optional<std::uint32_t> expected_owner);

} // namespace vantrel
