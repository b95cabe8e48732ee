/*
 * The tests here cover the text that passes between client, service and Core: JSON reply records,
 * the ping target, the forms of IDs and addresses, and the Core's control lines. Replies are
 * written by the service's functions and read back by the client's, so a change to one side alone
 * fails. Most other tests are tables that pair a text with its expected reading, with values on
 * both sides of each limit. The line reader is the exception: it keeps unfinished input between
 * calls, so the order of its feeds matters.
 */
#include <gtest/gtest.h>

#include "protocol/control_protocol.hpp"
#include "protocol/protocol.hpp"
#include "service/hub/responses.hpp"

namespace vantrel::client {
namespace {

// The service writes the records and the client reads them; both sides are the real code.
TEST(ReplyRecords, ReadBackWhatTheServiceWrites) {
    // One case a line.
    // clang-format off
    const ErrorReply errors[] = {
        {"notFound", "Helper endpoint not found", std::nullopt},
        {"processLaunchFailed", "No such file or directory (os error 2)", ErrorDetails{2}},
        {"processLaunchFailed", "odd \"quoted\" \xe2\x80\x94 text\n", ErrorDetails{-2147483647 - 1}},
    };
    // clang-format on
    for (const ErrorReply& written : errors) {
        // The odd record puts quotes, a newline and a multi-byte dash through JSON escaping,
        // together with the lowest 32-bit error number.
        auto read = parse_error_reply(to_json(written));
        ASSERT_TRUE(read) << to_json(written);
        EXPECT_EQ(read->code, written.code);
        EXPECT_EQ(read->message, written.message);
        EXPECT_EQ(read->details.has_value(), written.details.has_value());
        // Presence was compared just above with a check that does not stop the test, so both sides
        // are tested again before they are dereferenced.
        if (read->details && written.details) {
            EXPECT_EQ(read->details->os_error, written.details->os_error);
        }
    }
    for (const StartReply& written :
         {StartReply{"0123456789abcdef0123456789abcdef", 4242}, StartReply{"s", 4294967295u}}) {
        // The second PID, 4294967295, is the largest unsigned 32-bit value; reading it into a
        // signed type would change it.
        auto read = parse_start_reply(to_json(written));
        ASSERT_TRUE(read) << to_json(written);
        EXPECT_EQ(read->session_id, written.session_id);
        EXPECT_EQ(read->pid, written.pid);
    }
    for (const StopReply& written :
         {StopReply{"s", true, std::nullopt}, StopReply{"s", false, std::string(STOP_NOT_RUNNING)},
          StopReply{"s", false, std::string(STOP_SESSION_MISMATCH)}}) {
        auto read = parse_stop_reply(to_json(written));
        ASSERT_TRUE(read) << to_json(written);
        EXPECT_EQ(read->session_id, written.session_id);
        EXPECT_EQ(read->stopped, written.stopped);
        // The reason is compared as an optional, so a successful stop must read back without one.
        EXPECT_EQ(read->reason, written.reason);
    }
}

TEST(ReplyRecords, RefuseBodiesThatAreNotTheRecord) {
    const char* not_records[] = {"",
                                 "null",
                                 "[]",
                                 "{",
                                 "text",
                                 R"({"code":1,"message":"m"})",
                                 R"({"message":"m"})",
                                 R"({"sessionId":"s","pid":-1})",
                                 R"({"sessionId":"s","pid":4294967296})",
                                 R"({"sessionId":"s","pid":"7"})",
                                 R"({"sessionId":"s","stopped":"yes"})"};
    // Each body goes to both parsers, so a near miss for one record must not pass as the other
    // either. The PID 4294967296 is one above the 32-bit range and must be refused, not wrapped to
    // 0.
    for (const char* body : not_records) {
        EXPECT_FALSE(parse_start_reply(body)) << body;
        EXPECT_FALSE(parse_stop_reply(body)) << body;
    }
    EXPECT_FALSE(parse_error_reply(R"({"code":1,"message":"m"})"));
    EXPECT_FALSE(parse_error_reply(R"({"message":"m"})"));
    // A details member that is not the record is left out, the error itself still read.
    auto odd = parse_error_reply(R"({"code":"c","message":"m","details":{"osError":"2"}})");
    // This has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->details);
}

TEST(PingTarget, NamesTheDigestFormEncoded) {
    EXPECT_EQ(ping_target(std::string(64, 'a')), "/ping?coreSha256=" + std::string(64, 'a'));
    // Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20,
    // not a plus sign.
    EXPECT_EQ(ping_target("a b&c=d/é"), "/ping?coreSha256=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(ping_target(""), "/ping?coreSha256=");
}

TEST(Forms, SessionIdsDigestsAndControlAddresses) {
    struct Case {
        std::string_view text;
        bool session;
        bool digest;
        bool address;
    };
    // The table holds string views, so this string must be a named local that outlives it; a
    // temporary in the row would leave the view dangling.
    const std::string digest(64, 'f');
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", true, false, false},
        {"0123456789ABCDEF0123456789ABCDEF", false, false, false},
        {"0123456789abcdef0123456789abcde", false, false, false},
        {"0123456789abcdef0123456789abcdefa", false, false, false},
        {"0123456789abcdeg0123456789abcdef", false, false, false},
        {digest, false, true, false},
        {"/tmp/QuorvexSocket_1.sock", false, false, true},
        {"/tmp/QuorvexSocket_9876543210.sock", false, false, true},
        {"/tmp/QuorvexSocket_.sock", false, false, false},
        {"/tmp/QuorvexSocket_98765432101.sock", false, false, false},
        {"/tmp/QuorvexSocket_12a4.sock", false, false, false},
        {"/tmp/QuorvexSocket_-1.sock", false, false, false},
        {"/tmp/QuorvexSocket_1.SOCK", false, false, false},
        {"/tmp/QuorvexSocket_1.sock/", false, false, false},
        {" /tmp/QuorvexSocket_1.sock", false, false, false},
        {"/tmp/../tmp/QuorvexSocket_1.sock", false, false, false},
        {"", false, false, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Every text is put to all three checks, so no form may be taken for another. A session ID
        // is 32 lowercase hex digits; 31, 33, capitals or a g fail.
        EXPECT_EQ(is_session_id(c.text), c.session) << c.text;
        EXPECT_EQ(is_core_digest(c.text), c.digest) << c.text;
        // The whole text must match, with one to ten digits in the number. The digits are counted,
        // not their value: 9876543210 passes although it exceeds 32 bits, and eleven digits fail.
        EXPECT_EQ(is_control_address(c.text), c.address) << c.text;
    }
    EXPECT_FALSE(is_core_digest(std::string(64, 'F')));
    EXPECT_FALSE(is_core_digest(digest.substr(1)));
    EXPECT_EQ(control_address(42), "/tmp/QuorvexSocket_42.sock");
    // The largest 32-bit UID has ten digits, so an address built for it still fits the accepted
    // form.
    EXPECT_TRUE(is_control_address(control_address(4294967295u)));
}

TEST(ControlLines, ReadTheCoresEvents) {
    using Kind = ControlEvent::Kind;
    struct Case {
        std::string_view line;
        // Rows with empty braces expect a default event, which is what a line that is not
        // understood must equal in full.
        ControlEvent event;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"up 4242", {Kind::Up, 4242, ""}},
        {"up 1", {Kind::Up, 1, ""}},
        {"up 2147483647", {Kind::Up, 2147483647, ""}},
        {"down SIGTERM", {Kind::Down, 0, "SIGTERM"}},
        {"down SIGINT", {Kind::Down, 0, "SIGINT"}},
        // Room for growth: another reason is still the Core's last word.
        {"down crashed_engine", {Kind::Down, 0, "crashed_engine"}},
        {"up 2147483648", {}},
        {"up 0", {}},
        {"up 042", {}},
        {"up -1", {}},
        {"up +5", {}},
        {"up 12 ", {}},
        {"up", {}},
        {"up ", {}},
        {"UP 12", {}},
        {" up 12", {}},
        {"up 12\r", {}},
        {"down", {}},
        {"down ", {}},
        {"down SIG TERM", {}},
        {"down \x1b]0;x\a", {}},
        {"stats 1 2 3", {}},
        {"", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // PIDs run from 1 to 2147483647, without sign, leading zero or trailing characters. A
        // reason must be one word: a space or an escape byte spoils the line.
        EXPECT_EQ(parse_control_line(c.line), c.event) << c.line;
    }
}

TEST(ControlLines, ReaderCutsLinesAcrossReadsAndDropsOverlongOnes) {
    // One reader serves the whole test, so each feed starts with whatever the one before left
    // unfinished.
    ControlLineReader reader;
    EXPECT_EQ(reader.feed("up 12"), std::vector<std::string>{});
    // The held "up 12" is completed by the 3, and "down SIG" is held in turn.
    EXPECT_EQ(reader.feed("3\ndown SIG"), std::vector<std::string>{"up 123"});
    // The second newline ends an empty line, which is handed out like any other.
    EXPECT_EQ(reader.feed("TERM\n\n"), (std::vector<std::string>{"down SIGTERM", ""}));

    // The longest accepted line is one byte short of the constant, not counting its newline.
    const std::string longest(CONTROL_LINE_MAX - 1, 'x');
    EXPECT_EQ(reader.feed(longest + "\n"), std::vector<std::string>{longest});
    // One byte more, even split over reads, is no line at all; what follows it is.
    EXPECT_EQ(reader.feed(longest), std::vector<std::string>{});
    EXPECT_EQ(reader.feed("y" + std::string(10000, 'z')), std::vector<std::string>{});
    // The first newline only ends the overlong line and yields nothing, not even an empty line;
    // reading resumes after it.
    EXPECT_EQ(reader.feed("\nup 7\n"), std::vector<std::string>{"up 7"});
    // A NUL is a byte like any other; the line is then nothing the parser knows.
    auto lines = reader.feed(std::string("up 7\0x\n", 7));
    // The length 7 passed above keeps the bytes after the NUL, newline included; without it the
    // string would end at the NUL and no line would be complete.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_control_line(lines[0]).kind, ControlEvent::Kind::Unknown);
}

} // namespace
} // namespace vantrel::client
