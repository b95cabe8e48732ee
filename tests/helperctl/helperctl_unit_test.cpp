/*
 * Runs parse_command_line over a table of word lists and checks the CommandLine that comes back:
 * command, arguments, flags, socket path and error text. Bad input is reported through the error
 * field, and the rest still holds what was read. A second loop covers help requests, which must
 * win over such errors, and a last check covers the version flag.
 */
#include <gtest/gtest.h>

#include "command_line.hpp"

namespace vantrel::ctl {
namespace {

using Lines = std::vector<std::string>;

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
    // Expected wherever no path was given, which includes the last row, where --socket stands
    // without its PATH.
    const std::string standard(DEFAULT_SOCKET);
    // Failing rows spell out the command and arguments too: {"status", "now"} must yield the
    // argument "now" as well as the error about it.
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
        {{"start", "/tmp/a.sock"},
         "start",
         {"/tmp/a.sock"},
         false,
         false,
         standard,
         "'start' takes ADDRESS and SESSION"},
        {{"stop"}, "stop", {}, false, false, standard, ""},
        {{"stop", "a", "b"}, "stop", {"a", "b"}, false, false, standard, "'stop' takes at most one SESSION"},
        {{"setup", "me"}, "setup", {"me"}, false, false, standard, "'setup' takes no arguments, but got 'me'"},
        {{"ping", "a", "b"}, "ping", {"a", "b"}, false, false, standard, "'ping' takes at most one DIGEST"},
        {{"status", "--follow"}, "status", {}, false, true, standard, "--follow goes with 'logs' only"},
        {{"logs", "--socket"}, "logs", {}, false, false, standard, "--socket needs a PATH"},
    };
    for (const Case& c : cases) {
        CommandLine line = parse_command_line(c.words);
        // Calling front() on an empty vector is undefined, so the row without words gets a label
        // of its own.
        std::string shown = c.words.empty() ? "(nothing)" : c.words.front() + "…";
        EXPECT_EQ(line.error, c.error) << shown;
        EXPECT_EQ(line.command, c.command) << shown;
        EXPECT_EQ(line.args, c.args) << shown;
        EXPECT_EQ(line.json, c.json) << shown;
        EXPECT_EQ(line.follow, c.follow) << shown;
        EXPECT_EQ(line.socket_path, c.socket) << shown;
    }
    // Without the help flag, "start" alone lacks its two arguments and "bogus" is no command; with
    // it, neither may leave an error.
    for (const Lines& words :
         {Lines{"-h"}, Lines{"--help"}, Lines{"help"}, Lines{"start", "--help"}, Lines{"bogus", "-h"}}) {
        EXPECT_TRUE(parse_command_line(words).help) << words.front();
        EXPECT_EQ(parse_command_line(words).error, "") << words.front();
    }
    EXPECT_TRUE(parse_command_line({"--version"}).version);
}

} // namespace
} // namespace vantrel::ctl
