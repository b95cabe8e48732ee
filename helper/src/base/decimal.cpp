#include "base/decimal.hpp"

namespace vantrel {

Result<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return fail("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) {
            return fail("number too large to fit in target type");
        }
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace vantrel
