/*
 * These tests check three functions that turn the helper's text into values a client can use:
 * finding new log lines between two snapshots, splitting a joined log, and reading a unit file.
 * Input and expected results are literals in the code, so the tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "client/log_follow.hpp"
#include "client/registration_state.hpp"

namespace vantrel::client {
namespace {

using Lines = std::vector<std::string>;

TEST(UnseenLines, PrintsEachLineOnceAcrossSnapshots) {
    struct Case {
        const char* name;
        Lines before;
        Lines now;
        Lines unseen;
        bool restarted;
    };
    constexpr std::size_t capacity = 4;
    // Only a full ring can have dropped old lines. Below four lines the old snapshot must be a
    // prefix of the new one, or the helper restarted. Once the new one is full, the longest tail
    // of the old that starts the new is the overlap: a b a b followed by a b a c share "a b", so a
    // and c are unseen.
    const Case cases[] = {
        {"first snapshot", {}, {"a", "b"}, {"a", "b"}, false},
        {"nothing new", {"a", "b"}, {"a", "b"}, {}, false},
        {"lines added", {"a", "b"}, {"a", "b", "c"}, {"c"}, false},
        {"repeated line added", {"a", "a"}, {"a", "a", "a"}, {"a"}, false},
        {"helper restarted with fewer lines", {"a", "b", "c"}, {"a"}, {"a"}, true},
        {"helper restarted with lines like the old ones", {"a", "b"}, {"a", "c"}, {"a", "c"}, true},
        {"ring filled up, oldest dropped", {"a", "b", "c"}, {"b", "c", "d", "e"}, {"d", "e"}, false},
        {"full ring moved on", {"a", "b", "c", "d"}, {"c", "d", "e", "f"}, {"e", "f"}, false},
        {"full ring with repeats in the overlap", {"a", "b", "a", "b"}, {"a", "b", "a", "c"}, {"a", "c"}, false},
        {"full ring moved on by more than it holds",
         {"a", "b", "c", "d"},
         {"e", "f", "g", "h"},
         {"e", "f", "g", "h"},
         false},
        {"full ring, nothing new", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {}, false},
        {"full ring after a restart filled it",
         {"a", "b", "c", "d"},
         {"w", "x", "y", "z"},
         {"w", "x", "y", "z"},
         false},
    };
    for (const Case& c : cases) {
        LogNews news = unseen_lines(c.before, c.now, capacity);
        EXPECT_EQ(news.lines, c.unseen) << c.name;
        // Two full snapshots with nothing in common look the same after a restart as after a burst
        // of lines, so both cases expect false.
        EXPECT_EQ(news.restarted, c.restarted) << c.name;
    }
}

TEST(SplitLog, TakesTheHelpersJoinedLines) {
    EXPECT_EQ(split_log(""), Lines{});
    EXPECT_EQ(split_log("a"), Lines{"a"});
    EXPECT_EQ(split_log("a\nb"), (Lines{"a", "b"}));
    // Only the newline separates: an empty line in the middle is kept, and so is a carriage
    // return.
    EXPECT_EQ(split_log("a\n\nb\r"), (Lines{"a", "", "b\r"}));
}

TEST(UnitText, GivesTheOwnerAndTheExecutableAsTheHelperWroteThem) {
    // The group and owner GID are 1000 and the owner UID 1001, so reading the wrong key shows up.
    Registration plain = parse_unit_text("[Service]\nExecStart=\"/usr/lib/vantrel/helper\"\nGroup=1000\n"
                                         "Environment=QUORVEX_HELPER_OWNER_UID=1001\n"
                                         "Environment=QUORVEX_HELPER_OWNER_GID=1000\n");
    EXPECT_EQ(plain.state, Registration::State::Present);
    EXPECT_EQ(plain.owner_uid, 1001u);
    EXPECT_EQ(plain.executable, "/usr/lib/vantrel/helper");

    Registration quoted = parse_unit_text("ExecStart=\"/opt/a b/100%%/q\\\"x\\\\y/helper\"\n");
    // Quoting is undone in full: %% becomes %, and a backslash before a quote or another backslash
    // goes away.
    EXPECT_EQ(quoted.executable, "/opt/a b/100%/q\"x\\y/helper");
    EXPECT_FALSE(quoted.owner_uid);

    Registration odd = parse_unit_text("Environment=QUORVEX_HELPER_OWNER_UID=12x\n");
    // Trailing text spoils the whole number; 12x is not read as 12.
    EXPECT_FALSE(odd.owner_uid);

    // What the helper itself would refuse to take for its own names nobody and nothing.
    for (const std::string text : {"ExecStart=/usr/lib/vantrel/helper\nEnvironment=QUORVEX_HELPER_OWNER_UID=0\n",
                                   "ExecStart=\"/a\"\nExecStart=\"/b\"\nEnvironment=QUORVEX_HELPER_OWNER_UID=1000\n"
                                   "Environment=QUORVEX_HELPER_OWNER_UID=1001\n"}) {
        const Registration refused = parse_unit_text(text);
        EXPECT_EQ(refused.state, Registration::State::Present) << text;
        EXPECT_FALSE(refused.owner_uid) << text;
        EXPECT_FALSE(refused.executable) << text;
    }
}

} // namespace
} // namespace vantrel::client
