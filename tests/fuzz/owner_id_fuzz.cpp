// parse_owner_id against a reference: White_Space trimmed, an optional "+", decimal digits that
// fit 32 bits, not 0.
#include <cstdint>
#include <optional>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/hub/owner.hpp"

namespace {

std::optional<std::uint32_t> reference(std::string_view text) {
    text = vantrel::trim_white_space(text);
    if (!text.empty() && text.front() == '+') {
        // At most one plus goes, so "++5" still fails the digit test, and a lone "+" is left empty
        // and refused.
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit sum from wrapping: value is at most
        // 4294967295 before the next multiplication. "4294967296" is refused at its last digit,
        // while leading zeros cost nothing however many there are.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    // Zero is tested on the number, not the text, so "000" is refused as well as "0".
    if (value == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = vantrel::fuzz::as_text(data, size);
    auto parsed = vantrel::parse_owner_id(text);
    auto expected = reference(text);
    FUZZ_CHECK(parsed.has_value() == expected.has_value());
    if (parsed) {
        FUZZ_CHECK(*parsed == *expected);
        FUZZ_CHECK(*parsed != 0);
    } else {
        FUZZ_CHECK(!parsed.error().message().empty());
    }
    return 0;
}
