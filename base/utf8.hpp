#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Where a byte string stops being UTF-8. `length` is the size of the invalid sequence
// (1 to 3 bytes, Unicode's "maximal subpart"); it is absent when the input ends inside a
// sequence that could still have been completed.
struct Utf8Error {
    std::size_t index;
    std::optional<std::size_t> length;

    bool operator==(const Utf8Error&) const = default;
};

// The first invalid sequence of `bytes`, or nothing when all of it is UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {index}" or
// "incomplete utf-8 byte sequence from index {index}".
std::string utf8_error_text(const Utf8Error& error);

// `bytes` with every invalid sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (UTF-8) without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);

} // namespace vantrel
