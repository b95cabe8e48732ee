#include <gtest/gtest.h>

#include "command_line.hpp"
#include "client/log_follow.hpp"
#include "client/registration_state.hpp"

namespace vantrel::ctl {
using namespace client;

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
        {"full ring moved on by more than it holds", {"a", "b", "c", "d"}, {"e", "f", "g", "h"}, {"e", "f", "g", "h"}, false},
        {"full ring, nothing new", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {}, false},
        {"full ring after a restart filled it", {"a", "b", "c", "d"}, {"w", "x", "y", "z"}, {"w", "x", "y", "z"}, false},
    };
    for (const Case& c : cases) {
        LogNews news = unseen_lines(c.before, c.now, capacity);
        EXPECT_EQ(news.lines, c.unseen) << c.name;
        EXPECT_EQ(news.restarted, c.restarted) << c.name;
    }
}

TEST(SplitLog, TakesTheHelpersJoinedLines) {
    EXPECT_EQ(split_log(""), Lines{});
    EXPECT_EQ(split_log("a"), Lines{"a"});
    EXPECT_EQ(split_log("a\nb"), (Lines{"a", "b"}));
    EXPECT_EQ(split_log("a\n\nb\r"), (Lines{"a", "", "b\r"}));
}

TEST(CommandLine, ReadsCommandsOptionsAndNamesWhatItDoesNotKnow) {
    struct Case {
        Lines words;
        std::string command;
        Lines args;
        bool json;
        bool follow;
        std::string socket;
        std::string error;
    };
    const std::string standard = DEFAULT_SOCKET;
    const Case cases[] = {
        {{"status"}, "status", {}, false, false, standard, ""},
        {{"--json", "status"}, "status", {}, true, false, standard, ""},
        {{"status", "--json"}, "status", {}, true, false, standard, ""},
        {{"ping"}, "ping", {}, false, false, standard, ""},
        {{"ping", "abc"}, "ping", {"abc"}, false, false, standard, ""},
        {{"--socket", "/x.sock", "logs", "-f"}, "logs", {}, false, true, "/x.sock", ""},
        {{"logs", "--follow", "--socket=/y.sock"}, "logs", {}, false, true, "/y.sock", ""},
        {{"start", "/tmp/a.sock", "s"}, "start", {"/tmp/a.sock", "s"}, false, false, standard, ""},
        {{"stop", "--", "-s"}, "stop", {"-s"}, false, false, standard, ""},
        {{}, "", {}, false, false, standard, "no command given"},
        {{"stat"}, "stat", {}, false, false, standard, "unknown command 'stat'"},
        {{"status", "--verbose"}, "status", {}, false, false, standard, "unknown option '--verbose'"},
        {{"status", "now"}, "status", {"now"}, false, false, standard, "'status' takes no arguments, but got 'now'"},
        {{"start", "/tmp/a.sock"}, "start", {"/tmp/a.sock"}, false, false, standard, "'start' takes ADDRESS and SESSION"},
        {{"stop"}, "stop", {}, false, false, standard, "'stop' takes SESSION"},
        {{"ping", "a", "b"}, "ping", {"a", "b"}, false, false, standard, "'ping' takes at most one DIGEST"},
        {{"status", "--follow"}, "status", {}, false, true, standard, "--follow goes with 'logs' only"},
        {{"logs", "--socket"}, "logs", {}, false, false, standard, "--socket needs a PATH"},
    };
    for (const Case& c : cases) {
        CommandLine line = parse_command_line(c.words);
        std::string shown = c.words.empty() ? "(nothing)" : c.words.front() + "…";
        EXPECT_EQ(line.error, c.error) << shown;
        EXPECT_EQ(line.command, c.command) << shown;
        EXPECT_EQ(line.args, c.args) << shown;
        EXPECT_EQ(line.json, c.json) << shown;
        EXPECT_EQ(line.follow, c.follow) << shown;
        EXPECT_EQ(line.socket_path, c.socket) << shown;
    }
    for (const Lines& words : {Lines{"-h"}, Lines{"--help"}, Lines{"help"}, Lines{"start", "--help"}, Lines{"bogus", "-h"}}) {
        EXPECT_TRUE(parse_command_line(words).help) << words.front();
        EXPECT_EQ(parse_command_line(words).error, "") << words.front();
    }
    EXPECT_TRUE(parse_command_line({"--version"}).version);
}

TEST(UnitText, GivesTheOwnerAndTheExecutableAsTheHelperWroteThem) {
    Registration plain = parse_unit_text("[Service]\nExecStart=\"/usr/lib/vantrel/helper\"\nGroup=1000\n"
                                         "Environment=QUORVEX_HELPER_OWNER_UID=1001\n"
                                         "Environment=QUORVEX_HELPER_OWNER_GID=1000\n");
    EXPECT_EQ(plain.state, Registration::State::Present);
    EXPECT_EQ(plain.owner_uid, 1001u);
    EXPECT_EQ(plain.executable, "/usr/lib/vantrel/helper");

    Registration quoted = parse_unit_text("ExecStart=\"/opt/a b/100%%/q\\\"x\\\\y/helper\"\n");
    EXPECT_EQ(quoted.executable, "/opt/a b/100%/q\"x\\y/helper");
    EXPECT_FALSE(quoted.owner_uid);

    Registration odd = parse_unit_text("Environment=QUORVEX_HELPER_OWNER_UID=12x\n");
    EXPECT_FALSE(odd.owner_uid);
}

} // namespace
} // namespace vantrel::ctl
