/*
 * Runs a table of inputs through escape_control_characters with its default arguments, then checks
 * LineFeeds::Keep separately. Control characters and bytes that are not valid UTF-8 must come out
 * as visible escapes, while tabs, backslashes and printable UTF-8 pass unchanged.
 */
#include <gtest/gtest.h>

#include "client/terminal_text.hpp"

namespace vantrel::client {
namespace {

TEST(TerminalText, WritesOutWhatATerminalWouldActOn) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // A std::string carries its length, so the NUL row really holds three bytes; a plain char
        // pointer would end at the "a".
        std::string text;
        std::string shown;
    };
    // Some literals are split before "2J" because a hex escape takes every hex digit that follows:
    // "\x9b2J" would read as \x9b2.
    const Case cases[] = {
        {"plain", "Core started, pid 42", "Core started, pid 42"},
        {"tab kept", "a\tb", "a\tb"},
        {"backslash kept", R"(C:\x1b)", R"(C:\x1b)"},
        {"line feed", "a\nb", R"(a\x0ab)"},
        {"carriage return", "ok\rfake", R"(ok\x0dfake)"},
        {"NUL does not end the text", "a\0b"s, R"(a\x00b)"},
        {"title change", "\x1b]0;owned\a", R"(\x1b]0;owned\x07)"},
        {"clipboard", "\x1b]52;c;ZXZpbA==\x1b\\", R"(\x1b]52;c;ZXZpbA==\x1b\)"},
        {"clear screen", "\x1b[2J", R"(\x1b[2J)"},
        {"DEL", "a\x7f", R"(a\x7f)"},
        {"C1 CSI as UTF-8",
         "\xc2\x9b"
         "2J",
         R"(\u009b2J)"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", R"(\u0080\u009f)"},
        {"next to C1 is printable", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"other UTF-8", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92"},
        {"raw C1 byte, not UTF-8",
         "a\x9b"
         "2J",
         R"(a\x9b2J)"},
        {"truncated sequence", "a\xe2\x80", R"(a\xe2\x80)"},
        {"overlong", "\xc0\xaf", R"(\xc0\xaf)"},
        {"invalid then control", "\xff\x1b", R"(\xff\x1b)"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text), c.shown) << c.name;
    }
    // Both line feeds stay, but ESC is still escaped.
    EXPECT_EQ(escape_control_characters("a\nb\x1b\n", LineFeeds::Keep), "a\nb\\x1b\n");
}

} // namespace
} // namespace vantrel::client
