#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace vantrel {

// An unsigned 32-bit decimal with an optional "+" and nothing else, not even white space.
// Digits are taken one by one, so an overflow is found before a later non-digit, as a checked
// decimal conversion does. The causes are "cannot parse integer from empty string",
// "invalid digit found in string" and "number too large to fit in target type".
Result<std::uint32_t> parse_u32_decimal(std::string_view text);

// An unsigned 64-bit decimal of digits only: no sign, no white space. Same causes as above.
Result<std::uint64_t> parse_u64_digits(std::string_view text);

} // namespace vantrel
