#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace vantrel {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// `count` replacement characters.
std::string fffd(int count = 1) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += FFFD;
    }
    return out;
}

struct Utf8Case {
    std::string bytes;
    std::optional<Utf8Error> error; // of validate_utf8
    std::string lossy;              // of lossy_utf8
};

// The maximal-subpart rule: an invalid sequence is the longest prefix of a well-formed
// sequence (or one byte when there is none), and each one becomes a single U+FFFD.
const std::vector<Utf8Case>& utf8_cases() {
    // One case a line.
    // clang-format off
    static const std::vector<Utf8Case> cases = {
        {"", std::nullopt, ""},
        {"plain ascii", std::nullopt, "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
        // Bytes that never start a sequence.
        {"ab\x80", Utf8Error{2, 1}, "ab" + fffd()},
        {"\xC0\xAF", Utf8Error{0, 1}, fffd(2)},
        {"\xC1\xBF", Utf8Error{0, 1}, fffd(2)},
        {"x\xF5\x80\x80\x80", Utf8Error{1, 1}, "x" + fffd(4)},
        {"\xFF", Utf8Error{0, 1}, fffd()},
        // A lead byte followed by a byte outside its second-byte range: the lead alone.
        {"\xE0\x80\x80", Utf8Error{0, 1}, fffd(3)},
        {"\xED\xA0\x80z", Utf8Error{0, 1}, fffd(3) + "z"},
        {"\xF0\x8F\xBF\xBF", Utf8Error{0, 1}, fffd(4)},
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}, fffd(4)},
        {"\xC3(", Utf8Error{0, 1}, fffd() + "("},
        // Truncated sequences cut short by a byte that does not continue them.
        {"ab\xE2\x82(", Utf8Error{2, 2}, "ab" + fffd() + "("},
        {"\xF0\x9F\x98z", Utf8Error{0, 3}, fffd() + "z"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", Utf8Error{0, 3}, fffd() + "\xF0\x9F\x98\x80"},
        {"\xE2\x82\xE2\x82\xAC", Utf8Error{0, 2}, fffd() + "\xE2\x82\xAC"},
        // Input that ends inside a sequence that could still be completed.
        {"ab\xC3", Utf8Error{2, std::nullopt}, "ab" + fffd()},
        {"\xE2\x82", Utf8Error{0, std::nullopt}, fffd()},
        {"ok\xF0\x9F\x98", Utf8Error{2, std::nullopt}, "ok" + fffd()},
        {"\xE0", Utf8Error{0, std::nullopt}, fffd()},
        // Cut short at the end, but by a byte that could never continue it.
        {"\xE0\x80", Utf8Error{0, 1}, fffd(2)},
        // Only the first invalid sequence is reported; lossy conversion repairs all of them.
        {"\xC3\xA9\xFFmid\xE2\x82", Utf8Error{2, 1}, "\xC3\xA9" + fffd() + "mid" + fffd()},
    };
    // clang-format on
    return cases;
}

TEST(Utf8, ValidateReportsFirstInvalidSequence) {
    for (const auto& c : utf8_cases()) {
        EXPECT_EQ(validate_utf8(c.bytes), c.error) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(is_utf8(c.bytes), !c.error.has_value()) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
    for (const auto& c : utf8_cases()) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ErrorTexts) {
    EXPECT_EQ(utf8_error_text(Utf8Error{2, 1}), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error_text(Utf8Error{0, 3}), "invalid utf-8 sequence of 3 bytes from index 0");
    EXPECT_EQ(utf8_error_text(Utf8Error{17, std::nullopt}), "incomplete utf-8 byte sequence from index 17");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {" 1000\n", "1000"},
        {"\t\r\n\v\f 1 2 \f\v\n\r\t", "1 2"},
        {"\xC2\xA0" "1000\xC2\xA0", "1000"},            // U+00A0 no-break space
        {"\xE3\x80\x80" "42\xE3\x80\x80", "42"},        // U+3000 ideographic space
        {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"}, // U+0085, U+1680, U+2028, U+2029
        {"\xE2\x80\x80\xE2\x80\x8A" "y\xE2\x80\xAF\xE2\x81\x9F", "y"}, // U+2000, U+200A, U+202F, U+205F
        // Not White_Space: zero width space, Mongolian vowel separator, byte order mark.
        {"\xE2\x80\x8B" "z\xE2\x80\x8B", "\xE2\x80\x8B" "z\xE2\x80\x8B"},
        {"\xE1\xA0\x8E" "z", "\xE1\xA0\x8E" "z"},
        {"\xEF\xBB\xBF" "z", "\xEF\xBB\xBF" "z"},
        {"   ", ""},
        {"", ""},
        // Invalid bytes stop the trim and are kept.
        {" \x85 7 \x85 ", "\x85 7 \x85"},
        {" \xA0" "7", "\xA0" "7"},
        {"7\xC2 ", "7\xC2"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.expected) << ::testing::PrintToString(c.text);
    }
    EXPECT_EQ(trim_leading_white_space("\xC2\xA0 x \xC2\xA0"), "x \xC2\xA0");
}

} // namespace
} // namespace vantrel
