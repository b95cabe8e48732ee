/*
 * Checks two string predicates against tables of literals: whether a header value holds only
 * visible text, and whether a Host value names the local machine. The tests share no state, and
 * each failure prints the value concerned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/client_guard.hpp"

namespace vantrel {
namespace {

// Pairs a raw header value with the verdict wanted for it.
struct Case {
    std::string value;
    bool expected;
};

// Space through tilde and the tab pass, and so does an empty value. Other control bytes, 0x7f and
// bytes from 0x80 up are refused, even when they form valid UTF-8. The value with a NUL is built
// with an explicit length, since a plain literal would stop at the NUL.
TEST(ClientGuard, VisibleHeaderValues) {
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {"", true},
        {"localhost", true},
        {" !~\t", true},
        {"a\x7f", false},
        {"a\x1f", false},
        {std::string("a\0", 2), false},
        {"caf\xC3\xA9", false},
        {"\x80", false},
        {"\r\n", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // PrintToString escapes the control bytes, so a failure stays readable.
        EXPECT_EQ(is_visible_header_value(c.value), c.expected) << ::testing::PrintToString(c.value);
    }
}

TEST(ClientGuard, HostValuesThatPass) {
    const std::vector<std::string> values = {
        "127.0.0.1",
        "localhost",
        "VantrelHelperService",
        "LOCALHOST",
        "LocalHost",
        "vantrelhelperservice",
        "VANTRELHELPERSERVICE",
        "localhost:8080",
        "127.0.0.1:",
        "VantrelHelperService:http",
        "user@localhost",
        "user:secret@localhost:1",
        "a@b@127.0.0.1",
        "@localhost",
        // A percent or colons in the user information are forgotten at the at sign.
        "us%er@localhost",
        "a:b:c:d@localhost",
        "[x]@localhost",
        "localhost:!$&'()*+,-.;=_~",
    };
    for (const auto& value : values) {
        EXPECT_TRUE(is_local_host_authority(value)) << value;
    }
}

TEST(ClientGuard, HostValuesThatAreRefused) {
    const std::vector<std::string> values = {
        "",
        "localhost::1",
        "localhost:80:80",
        "localhost/",
        "localhost/ping",
        "localhost?x",
        "localhost#x",
        "[::1]",
        "[::1]:80",
        "[localhost]",
        "localhost.",
        "local%68ost",
        "localhost%",
        "localhost:%",
        "localhost:8%30",
        "localhost@",
        "localhost@evil",
        "evil.example",
        "127.0.0.2",
        "127.1",
        "localhostt",
        "localhos",
        "xlocalhost",
        "local host",
        "localhost\t",
        "localhost\"",
        "localhost[",
        "localhost]",
        "[localhost",
        "local]host[",
        "[a][b]",
        "%[x]@localhost",
        "VantrelHelperService.local",
        "::localhost",
    };
    for (const auto& value : values) {
        EXPECT_FALSE(is_local_host_authority(value)) << value;
    }
}

} // namespace
} // namespace vantrel
