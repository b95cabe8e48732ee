/*
 * Checks that session text parses and renders back to the same bytes, and that a wrong section, a
 * malformed ID, or a missing or misplaced socket is refused.
 */
#include "protocol/session_file.hpp"

#include <gtest/gtest.h>

// The session file that the app and vantrel-helperctl share, as text.
namespace vantrel::client {
namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string SOCKET = "/tmp/QuorvexSocket_7.sock";

TEST(SessionText, ReadsWhatEitherClientWroteAndRejectsTheRest) {
    const auto parsed = parse_session_text("[session]\nid=" + ID + "\ncontrol-socket=" + SOCKET +
                                           "\ncore-pid=42\nconnected-since=1700000000\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(session_text(*parsed),
              "[session]\nid=" + ID + "\ncontrol-socket=" + SOCKET + "\ncore-pid=42\nconnected-since=1700000000\n");
    // Comments, blank lines, swapped keys and a missing final line break are all accepted, and so
    // is leaving out core-pid and connected-since: only the ID and the socket are required.
    EXPECT_TRUE(parse_session_text("# kept by the app\n\n[session]\ncontrol-socket=" + SOCKET + "\nid=" + ID));
    EXPECT_FALSE(parse_session_text("[other]\nid=" + ID + "\ncontrol-socket=" + SOCKET + "\n"));
    EXPECT_FALSE(parse_session_text("[session]\nid=" + ID + "\ncontrol-socket=/tmp/elsewhere.sock\n"));
    EXPECT_FALSE(parse_session_text("[session]\nid=NOT-HEX\ncontrol-socket=" + SOCKET + "\n"));
    EXPECT_FALSE(parse_session_text("[session]\nid=" + ID + "\n"));
}

} // namespace
} // namespace vantrel::client
