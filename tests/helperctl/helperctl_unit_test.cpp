/*
 * Checks the parsing and output sides of a command-line tool with tables of cases. One test hands
 * word lists to parse_command_line and compares the fields of the CommandLine it returns. The
 * other puts raw bytes into a Boost.JSON value, writes it with json_text and parses the result
 * again, so the writer is judged by an independent reader. The tests share no state and can run in
 * any order.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "command_line.hpp"
#include "json_text.hpp"

namespace vantrel::ctl {
namespace {

using Lines = std::vector<std::string>;

// Two kinds of error differ in what survives. A bad word, such as an unknown option or --socket
// without a PATH, leaves the command at None, while a wrong number of arguments keeps both command
// and args: "status now" still yields Status with {"now"} beside its error.
TEST(CommandLine, ReadsCommandsOptionsAndNamesWhatItDoesNotKnow) {
    // An empty error means the words were accepted. The rows fill the members by position, so
    // reordering these fields changes what each row means.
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
    // Options may stand before or after the command, and --socket takes its path as the next word
    // or after "=". After "--", "-s" is a session argument and no longer an option.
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
        {{"package-message"},
         Command::PackageMessage,
         {},
         false,
         false,
         standard,
         "'package-message' takes a NAME and at most two VALUEs"},
    };
    for (const Case& c : cases) {
        CommandLine line = parse_command_line(c.words);
        // The guard matters for the row without words, as front() on an empty vector is undefined.
        // Rows that begin alike share a label: "status --json" and "status now" both show
        // "status…".
        std::string shown = c.words.empty() ? "(nothing)" : c.words.front() + "…";
        EXPECT_EQ(line.error, c.error) << shown;
        EXPECT_EQ(line.command, c.command) << shown;
        EXPECT_EQ(line.args, c.args) << shown;
        EXPECT_EQ(line.json, c.json) << shown;
        EXPECT_EQ(line.follow, c.follow) << shown;
        EXPECT_EQ(line.socket_path, c.socket) << shown;
    }
    // Help wins over errors: "start --help" lacks its arguments and "bogus -h" names no known
    // command, yet both leave the error empty.
    for (const Lines& words :
         {Lines{"-h"}, Lines{"--help"}, Lines{"help"}, Lines{"start", "--help"}, Lines{"bogus", "-h"}}) {
        EXPECT_TRUE(parse_command_line(words).help) << words.front();
        EXPECT_EQ(parse_command_line(words).error, "") << words.front();
    }
    EXPECT_TRUE(parse_command_line({"--version"}).version);
}

// Whatever bytes a message or a log line holds, the JSON text is UTF-8 that a strict reader takes,
// with each invalid sequence shown as U+FFFD and everything valid kept as it was.
TEST(JsonText, IsValidUtf8WhateverTheStringsHold) {
    const std::string R = "\uFFFD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The number of R's is part of the rule. E2 82 is a valid beginning cut short and becomes one
    // mark, but A0 cannot follow ED, so ED A0 80 becomes three. Literals are split before "b"
    // because a hex escape would swallow it as another digit. The explicit length 9 keeps the text
    // beyond the NUL.
    const Case cases[] = {
        {"plain text", "Not authorized.", "Not authorized."},
        {"valid non-ASCII kept", "f\u00FCr \u00FCberall \U0001F512", "f\u00FCr \u00FCberall \U0001F512"},
        {"a Latin-1 message", "Autorisierung f\xFCr root", "Autorisierung f" + R + "r root"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"a sequence cut short mid-text",
         "a\xE2\x82"
         "b",
         "a" + R + "b"},
        {"a sequence cut short at the end", "end\xE2\x82", "end" + R},
        {"an overlong slash", "\xC0\xAF", R + R},
        {"a surrogate", "\xED\xA0\x80", R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"control characters and NUL stay, escaped", std::string("tab\tNUL\0!", 9), std::string("tab\tNUL\0!", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes go in as a direct member, an array element, a nested member and a member
        // name, so a writer that repairs only top-level strings fails.
        const boost::json::value value = boost::json::object{
            {"message", c.bytes},
            {"next", boost::json::array{c.bytes, boost::json::object{{"line", c.bytes}}}},
            {c.bytes, 1},
        };
        const std::string text = json_text(value);
        boost::system::error_code ec;
        const boost::json::value parsed = boost::json::parse(text, ec);
        // Stops the test here, since the lookups below would throw on the null value a failed
        // parse leaves.
        ASSERT_FALSE(ec) << ec.message() << ": " << text;
        EXPECT_EQ(parsed.at("message").as_string(), c.expected);
        EXPECT_EQ(parsed.at("next").at(0).as_string(), c.expected);
        EXPECT_EQ(parsed.at("next").at(1).at("line").as_string(), c.expected);
        EXPECT_EQ(parsed.as_object().at(c.expected), 1) << "member names too";
    }
    // Compares exact text: no spaces, members in insertion order, and numbers, booleans and null
    // unquoted.
    EXPECT_EQ(json_text(boost::json::object{{"pid", 42}, {"stopped", true}, {"session", nullptr}}),
              R"({"pid":42,"stopped":true,"session":null})");
}

} // namespace
} // namespace vantrel::ctl
