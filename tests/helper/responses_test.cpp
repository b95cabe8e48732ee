/*
 * Checks the replies built for clients byte by byte: the JSON text of each record, the status, the
 * headers and how a set of rejections turns into a single reply. The first tests cover to_json
 * alone, the next ones the functions that wrap text in a Reply, and the last ones
 * handle_rejection. header_lines compares a reply's complete header list in order, so an
 * unexpected extra header fails a test too, while wire serializes the whole reply for checks on
 * its exact spelling.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/hub/responses.hpp"

namespace vantrel {
namespace {

namespace http = boost::beast::http;

// The reply as it goes out on the wire.
std::string wire(const Reply& reply) {
    // The stream operator comes from the Beast write header and puts out the status line, the
    // headers and the body together.
    std::ostringstream out;
    out << reply;
    return out.str();
}

// The reply's own headers, "name: value" as spelled on the wire, in order. The framing header
// that the HTTP layer adds is left out; it must match the body.
std::vector<std::string> header_lines(const Reply& reply) {
    std::vector<std::string> lines;
    for (const auto& field : reply.base()) {
        // The lookup by field enum matches any spelling of the name. Skipping the field keeps
        // expected lists independent of the body's size, yet a wrong length is still reported
        // here.
        if (field.name() == http::field::content_length) {
            EXPECT_EQ(field.value(), std::to_string(reply.body().size()));
            continue;
        }
        lines.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    return lines;
}

// Clients may compare the text, so member order and the lack of spaces count. An empty optional
// leaves its member out instead of writing null, while a zero such as osError 0 or pid 0 is still
// written. The number cases sit at the edges: -2147483648 is the lowest 32-bit int, spelled as
// -2147483647 - 1 because 2147483648 does not fit an int, and 4294967295 must not come out as -1.
TEST(JsonResponse, WritesRecordsCompactInDeclaredOrder) {
    struct Case {
        std::string json;
        // One expected value uses the raw string delimiter json because its text contains a
        // parenthesis followed by a quote, which would end an ordinary raw string early.
        std::string expected;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {to_json(ErrorReply{"notFound", "Helper endpoint not found", std::nullopt}),
         R"({"code":"notFound","message":"Helper endpoint not found"})"},
        {to_json(ErrorReply{"processLaunchFailed", "No such file or directory (os error 2)", ErrorDetails{2}}),
         R"json({"code":"processLaunchFailed","message":"No such file or directory (os error 2)","details":{"osError":2}})json"},
        {to_json(ErrorReply{"processLaunchFailed", "odd", ErrorDetails{-2147483647 - 1}}),
         R"({"code":"processLaunchFailed","message":"odd","details":{"osError":-2147483648}})"},
        {to_json(ErrorReply{"processLaunchFailed", "", ErrorDetails{0}}),
         R"({"code":"processLaunchFailed","message":"","details":{"osError":0}})"},
        {to_json(StartReply{"0123456789abcdef0123456789abcdef", 4242}),
         R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":4242})"},
        {to_json(StartReply{"s", 4294967295u}), R"({"sessionId":"s","pid":4294967295})"},
        {to_json(StartReply{"s", 0}), R"({"sessionId":"s","pid":0})"},
        {to_json(StopReply{"s", true, std::nullopt}), R"({"sessionId":"s","stopped":true})"},
        {to_json(StopReply{"s", false, std::string("notRunning")}),
         R"({"sessionId":"s","stopped":false,"reason":"notRunning"})"},
        {to_json(StopReply{"s", false, std::string("sessionMismatch")}),
         R"({"sessionId":"s","stopped":false,"reason":"sessionMismatch"})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, c.expected);
    }
}

TEST(JsonResponse, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // One case a line.
    // clang-format off
    const std::vector<Case> cases = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"C:\\dir", R"(C:\\dir)"},
        {"a\nb\rc\td\be\ff", R"(a\nb\rc\td\be\ff)"},
        {std::string("nul\0", 4), R"(nul\u0000)"},
        {"\x01\x1f\x0b", R"(\u0001\u001f\u000b)"},
        // Solidus, DEL and non-ASCII go out as they are.
        {"a/b\x7f", "a/b\x7f"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"{\"nested\":[1]}", R"({\"nested\":[1]})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The expected fragment is already escaped and is pasted in between the quotes, so this
        // compares the whole record and not just the string.
        const std::string expected = R"({"code":"internalError","message":")" + c.expected + R"("})";
        EXPECT_EQ(to_json(ErrorReply{"internalError", c.text, std::nullopt}), expected);
        // A second record type with the same text shows that escaping applies to a session id as
        // it does to a message.
        EXPECT_EQ(to_json(StopReply{c.text, true, std::nullopt}),
                  R"({"sessionId":")" + c.expected + R"(","stopped":true})");
    }
}

// json_response takes different record types and uses the status it is given, without deriving one
// from the record. A StopReply with stopped false is sent as 409 here only because the caller says
// so.
TEST(JsonResponse, CarriesStatusJsonTypeAndBody) {
    const Reply reply = json_response(StartReply{"abc", 77}, 200);
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), R"({"sessionId":"abc","pid":77})");
    // Comparing the full list also proves that a JSON reply carries no protocol header of its own.
    EXPECT_EQ(header_lines(reply), std::vector<std::string>{"content-type: application/json"});

    const Reply conflict = json_response(StopReply{"abc", false, std::string("sessionMismatch")}, 409);
    EXPECT_EQ(conflict.result_int(), 409u);
    EXPECT_EQ(conflict[http::field::content_type], "application/json");

    const Reply launch = json_response(ErrorReply{"processLaunchFailed", "x", ErrorDetails{13}}, 500);
    EXPECT_EQ(launch.result_int(), 500u);
    EXPECT_EQ(launch.body(), R"({"code":"processLaunchFailed","message":"x","details":{"osError":13}})");
}

// The shorthand takes code, message and status and leaves the details member out altogether.
TEST(ErrorResponse, IsAnErrorReplyWithoutDetails) {
    const Reply reply = error_response("coreStopFailed", "Core did not exit after termination", 500);
    EXPECT_EQ(reply.result_int(), 500u);
    EXPECT_EQ(reply.body(), R"({"code":"coreStopFailed","message":"Core did not exit after termination"})");
    EXPECT_EQ(reply[http::field::content_type], "application/json");
    // A caller that wants the protocol header on an error has to add it through with_header.
    EXPECT_EQ(reply.count(PROTOCOL_HEADER), 0u);
}

// The input holds two kinds of broken UTF-8: the stray byte FF, and E2 82, a three-byte character
// cut short at the end. Each is replaced by one U+FFFD, bytes EF BF BD, so the cut character gives
// one replacement and not two. The rest of the text stays unchanged.
TEST(PingResponse, SuccessIsRepairedTextWithProtocolHeader) {
    const Reply reply = ping_response(Result<std::string>(std::string("Helper /usr/lib\xFF/helper\xE2\x82")));
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), "Helper /usr/lib\xEF\xBF\xBD/helper\xEF\xBF\xBD");
    EXPECT_EQ(header_lines(reply),
              (std::vector<std::string>{"content-type: text/plain; charset=utf-8", "x-quorvex-helper-protocol: 6"}));
}

// A failed ping keeps the plain text type and the protocol header, so a client can read the
// version in both outcomes. Only the status, 409 instead of 200, tells them apart.
TEST(PingResponse, ErrorIsConflictWithItsText) {
    const Reply reply = ping_response(fail("Helper ping task failed: the worker ended with an unexpected exception"));
    EXPECT_EQ(reply.result_int(), 409u);
    EXPECT_EQ(reply.body(), "Helper ping task failed: the worker ended with an unexpected exception");
    EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(reply[PROTOCOL_HEADER], "6");
}

// Header names match without regard to case: the second call spells the name differently, yet it
// replaces the value 5 with 6. A count of 1 is what tells replacing from adding a second field.
// Status and body must survive both calls.
TEST(WithHeader, SetsOrReplacesOneHeader) {
    Reply reply = with_header(error_response("coreSha256Mismatch", "Core SHA256 mismatch", 409), PROTOCOL_HEADER, "5");
    reply = with_header(std::move(reply), "X-Quorvex-Helper-Protocol", PROTOCOL_VERSION);
    EXPECT_EQ(reply.count(PROTOCOL_HEADER), 1u);
    EXPECT_EQ(reply[PROTOCOL_HEADER], "6");
    EXPECT_EQ(reply.body(), R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})");
    EXPECT_EQ(reply.result_int(), 409u);
}

// One row of the table: the rejections collected for a request and the one reply they must lead
// to.
struct RejectionCase {
    // Added in this order, which in the mixed cases differs from the order of precedence. An empty
    // list stands for a rejection without any kind.
    std::vector<RejectionKind> kinds;
    unsigned status;
    std::string body;
    std::vector<std::string> extra_headers; // beyond content-type and Content-Length
};

// The mixed cases fix the precedence as ForbiddenClient, BadQuery, BadJsonBody, BodyTooLarge,
// MissingLength, BadHeaderValue, WrongMethod. BadContentType and BodyReadFailed have no reply of
// their own and end in the general 500. For example, BadContentType, MissingLength and
// BodyTooLarge together give 413, although BodyTooLarge was added last. Two neighbouring rules
// swapped in handle_rejection would fail one of these rows.
TEST(HandleRejection, FirstApplicableRuleDecides) {
    using enum RejectionKind;
    const std::string protocol = "x-quorvex-helper-protocol: 6";
    const std::string close = "connection: close";
    // One case a line.
    // clang-format off
    const std::vector<RejectionCase> cases = {
        {{NoRoute}, 404, R"({"code":"notFound","message":"Helper endpoint not found"})", {}},
        {{ForbiddenClient},
         403,
         R"({"code":"invalidRequest","message":"browser origins and non-local hosts are not allowed"})",
         {close}},
        {{BadQuery}, 400, R"({"code":"invalidRequest","message":"invalid ping query"})", {protocol}},
        {{BadJsonBody}, 400, R"({"code":"invalidRequest","message":"invalid JSON request body"})", {}},
        {{BodyTooLarge}, 413, R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})", {close}},
        {{MissingLength}, 411, R"({"code":"invalidRequest","message":"request body length is required"})", {}},
        {{BadHeaderValue}, 400, R"({"code":"invalidRequest","message":"invalid request header"})", {}},
        {{WrongMethod}, 405, R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", {}},
        {{BadContentType}, 500, R"({"code":"internalError","message":"unhandled Helper request rejection"})", {}},
        {{BodyReadFailed}, 500, R"({"code":"internalError","message":"unhandled Helper request rejection"})", {}},
        {{}, 500, R"({"code":"internalError","message":"unhandled Helper request rejection"})", {}},
        // NoRoute counts only alone.
        {{NoRoute, WrongMethod}, 405, R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", {}},
        {{NoRoute, BadContentType}, 500, R"({"code":"internalError","message":"unhandled Helper request rejection"})", {}},
        // Precedence among several kinds.
        {{WrongMethod, BadHeaderValue, ForbiddenClient, BadQuery},
         403,
         R"({"code":"invalidRequest","message":"browser origins and non-local hosts are not allowed"})",
         {close}},
        {{WrongMethod, BadJsonBody, BadQuery}, 400, R"({"code":"invalidRequest","message":"invalid ping query"})", {protocol}},
        {{MissingLength, BodyTooLarge, BadJsonBody}, 400, R"({"code":"invalidRequest","message":"invalid JSON request body"})", {}},
        {{BadContentType, MissingLength, BodyTooLarge}, 413, R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})", {close}},
        {{WrongMethod, BadHeaderValue, MissingLength}, 411, R"({"code":"invalidRequest","message":"request body length is required"})", {}},
        {{BodyReadFailed, WrongMethod, BadHeaderValue}, 400, R"({"code":"invalidRequest","message":"invalid request header"})", {}},
        {{NoRoute, BodyReadFailed, WrongMethod}, 405, R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new object for each case, since kinds only accumulate. With no kinds the loop adds
        // nothing and the reply must be the general 500.
        RequestRejection rejection;
        for (RejectionKind kind : c.kinds) {
            rejection.add(kind);
        }
        const Reply reply = handle_rejection(rejection);
        EXPECT_EQ(reply.result_int(), c.status) << c.body;
        EXPECT_EQ(reply.body(), c.body);
        // The content type comes first and the extra headers follow, because the vectors are
        // compared in order.
        std::vector<std::string> expected{"content-type: application/json"};
        expected.insert(expected.end(), c.extra_headers.begin(), c.extra_headers.end());
        EXPECT_EQ(header_lines(reply), expected) << c.body;
        // Only the replies that ask for it end the connection.
        EXPECT_EQ(reply.keep_alive(), c.extra_headers.empty() || c.extra_headers.front() != close) << c.body;
    }
}

// HTTP/1.1 names are case-insensitive, so a field lookup could not show the spelling. These checks
// therefore search the serialized text.
TEST(HandleRejection, HeaderNamesGoOutInLowerCase) {
    const std::string text = wire(handle_rejection(RequestRejection(RejectionKind::BadQuery)));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400 ")) << text;
    // The line breaks on both sides make the match cover a complete header line, not a part of a
    // longer one.
    EXPECT_NE(text.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nx-quorvex-helper-protocol: 6\r\n"), std::string::npos) << text;
    // The empty line that ends the head must be followed by the body and nothing more.
    EXPECT_TRUE(text.ends_with("\r\n\r\n"
                               R"({"code":"invalidRequest","message":"invalid ping query"})"))
        << text;

    const std::string closing = wire(handle_rejection(RequestRejection(RejectionKind::BodyTooLarge)));
    EXPECT_NE(closing.find("\r\nconnection: close\r\n"), std::string::npos) << closing;
}

} // namespace
} // namespace vantrel
