/*
 * Both parsers share one digit loop and differ in the limit they pass and in whether a leading
 * plus is dropped first.
 */
#include "base/decimal.hpp"

namespace vantrel {

namespace {

// The digits of `text` as a number no larger than `most`.
Result<std::uint64_t> digits_up_to(std::string_view text, std::uint64_t most) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `value` never wraps; `most` must be at least 9. With
        // 4294967295, 429496729 may take a 5 but not a 6, as (4294967295 - 6) / 10 is 429496728.
        if (value > (most - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

Result<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // A lone "+" counts as a bad digit, not as empty text.
        if (text.empty()) {
            return fail("invalid digit found in string");
        }
    }
    const std::uint64_t value = TRY(digits_up_to(text, 0xFFFFFFFFu));
    return static_cast<std::uint32_t>(value);
}

Result<std::uint64_t> parse_u64_digits(std::string_view text) { return digits_up_to(text, UINT64_MAX); }

} // namespace vantrel
