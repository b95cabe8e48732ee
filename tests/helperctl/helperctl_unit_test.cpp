#include <gtest/gtest.h>

#include "command_line.hpp"

namespace vantrel::ctl {
namespace {

using Lines = std::vector<std::string>;

TEST(CommandLine, ReadsCommandsOptionsAndNamesWhatItDoesNotKnow) {
    struct Case {
        Lines words;
        Command command;
        Lines args;
        bool json;
        bool follow;
        std::string socket;
        std::string error;
    };
    const std::string standard(DEFAULT_SOCKET);
    const Case cases[] = {
        {{"status"}, Command::Status, {}, false, false, standard, ""},
        {{"--json", "status"}, Command::Status, {}, true, false, standard, ""},
        {{"status", "--json"}, Command::Status, {}, true, false, standard, ""},
        {{"ping"}, Command::Ping, {}, false, false, standard, ""},
        {{"ping", "abc"}, Command::Ping, {"abc"}, false, false, standard, ""},
        {{"--socket", "/x.sock", "logs", "-f"}, Command::Logs, {}, false, true, "/x.sock", ""},
        {{"logs", "--follow", "--socket=/y.sock"}, Command::Logs, {}, false, true, "/y.sock", ""},
        {{"start", "/tmp/a.sock", "s"}, Command::Start, {"/tmp/a.sock", "s"}, false, false, standard, ""},
        {{"stop", "--", "-s"}, Command::Stop, {"-s"}, false, false, standard, ""},
        {{}, Command::None, {}, false, false, standard, "no command given"},
        {{"stat"}, Command::None, {}, false, false, standard, "unknown command 'stat'"},
        {{"status", "--verbose"}, Command::None, {}, false, false, standard, "unknown option '--verbose'"},
        {{"status", "now"},
         Command::Status,
         {"now"},
         false,
         false,
         standard,
         "'status' takes no arguments, but got 'now'"},
        {{"start", "/tmp/a.sock"},
         Command::Start,
         {"/tmp/a.sock"},
         false,
         false,
         standard,
         "'start' takes ADDRESS and SESSION"},
        {{"stop"}, Command::Stop, {}, false, false, standard, ""},
        {{"setup"}, Command::Setup, {}, false, false, standard, ""},
        {{"remove"}, Command::Remove, {}, false, false, standard, ""},
        {{"stop", "a", "b"}, Command::Stop, {"a", "b"}, false, false, standard, "'stop' takes at most one SESSION"},
        {{"setup", "me"}, Command::Setup, {"me"}, false, false, standard, "'setup' takes no arguments, but got 'me'"},
        {{"ping", "a", "b"}, Command::Ping, {"a", "b"}, false, false, standard, "'ping' takes at most one DIGEST"},
        {{"status", "--follow"}, Command::Status, {}, false, true, standard, "--follow goes with 'logs' only"},
        {{"logs", "--socket"}, Command::None, {}, false, false, standard, "--socket needs a PATH"},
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
    for (const Lines& words :
         {Lines{"-h"}, Lines{"--help"}, Lines{"help"}, Lines{"start", "--help"}, Lines{"bogus", "-h"}}) {
        EXPECT_TRUE(parse_command_line(words).help) << words.front();
        EXPECT_EQ(parse_command_line(words).error, "") << words.front();
    }
    EXPECT_TRUE(parse_command_line({"--version"}).version);
}

} // namespace
} // namespace vantrel::ctl
