/*
 * Checks how the route tree turns a request head into either a finished reply or an endpoint to
 * run, without opening a connection. The fixture builds a header set, passes it to the tree with a
 * method and target, and boils the decision down to one comparable value that the case tables
 * spell out. The tables also pin the order of the checks: bad headers before the guard, the guard
 * before the path, the path before the method, and body length before size before type. Where that
 * value is too coarse, the tests look at the decision itself for the decoded query, the body
 * length or the connection handling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"
#include "service/hub/routes.hpp"

namespace vantrel {
namespace {

namespace http = boost::beast::http;

// A complete ping query. The route tree decodes the value without judging it, since
// PingQueryIsDecoded gets "abc" through as well, so any value would do here.
const std::string DIGEST = "coreSha256=" + std::string(64, 'f');

// What a decision amounts to: a reply's status and body, or the endpoint to run.
struct Outcome {
    unsigned status = 0; // 0 when an endpoint runs
    std::string body;
    std::optional<Endpoint> endpoint;

    // Compares status, body and endpoint together, so an expected reply must match the JSON text
    // byte for byte, key order included.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// mismatch would be shown as raw bytes. It has to stay in the namespace of Outcome.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    if (outcome.endpoint) {
        *out << "endpoint " << static_cast<int>(*outcome.endpoint);
    } else {
        *out << outcome.status << " " << outcome.body;
    }
}

// Status 0 and an empty body are fixed here, so two outcomes that run something differ by their
// endpoint alone.
Outcome runs(Endpoint endpoint) { return Outcome{0, "", endpoint}; }
Outcome replies(unsigned status, std::string message_json) {
    return Outcome{status, std::move(message_json), std::nullopt};
}

// The replies below are whole bodies rather than codes, because several of them share the code
// "invalidRequest" and are told apart by status and message.
const Outcome NOT_FOUND = replies(404, R"({"code":"notFound","message":"Helper endpoint not found"})");
const Outcome WRONG_METHOD =
    replies(405, R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})");
const Outcome FORBIDDEN =
    replies(403, R"({"code":"invalidRequest","message":"browser origins and non-local hosts are not allowed"})");
const Outcome BAD_HEADER = replies(400, R"({"code":"invalidRequest","message":"invalid request header"})");
const Outcome BAD_QUERY = replies(400, R"({"code":"invalidRequest","message":"invalid ping query"})");
const Outcome MISSING_LENGTH = replies(411, R"({"code":"invalidRequest","message":"request body length is required"})");
const Outcome TOO_LARGE = replies(413, R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})");
// Expected for a refused content type and also for a body that could not be read.
const Outcome UNHANDLED = replies(500, R"({"code":"internalError","message":"unhandled Helper request rejection"})");

// Defined first so that it runs before any test of this file writes to the log.
TEST(LogsReply, EmptyLogGivesEmptyBody) {
    // Fatal on purpose: with lines already in the log, the empty body expected below would say
    // nothing about how an empty log is answered.
    ASSERT_TRUE(snapshot_logs().empty()) << "the log is fresh in each test process";
    const Reply reply = logs_response(joined_logs());
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply.body(), "");
    EXPECT_EQ(reply["cache-control"], "no-store");
}

class Routes : public ::testing::Test {
protected:
    // Gives the full decision, for tests that need the decoded query, the body length or reply
    // headers; outcome() is the shorter form for table comparisons.
    RouteDecision decide(http::verb method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
        http::fields fields;
        for (const auto& [name, value] : headers) {
            // insert() adds a field even when the name is there already, whereas set() would
            // replace it. The cases with two Host or two Content-Length headers depend on both
            // reaching the tree.
            fields.insert(name, value);
        }
        return tree_.route(method, target, fields);
    }

    // Reduces decide() to what the tables compare: a reply wins if there is one, and the endpoint
    // is read only without one. Reply headers, query values and body length are dropped.
    Outcome outcome(http::verb method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
        RouteDecision decision = decide(method, target, headers);
        if (decision.reply) {
            return replies(decision.reply->result_int(), decision.reply->body().str());
        }
        return runs(decision.endpoint);
    }

    RouteTree tree_;
};

TEST_F(Routes, PathAndMethodMatrix) {
    using http::verb;
    // Sent with every case so that the POST routes get past the length check; without it /start
    // and /stop would answer 411 instead of running.
    const std::vector<std::pair<std::string, std::string>> json_body = {{"Content-Length", "2"}};
    struct Case {
        verb method;
        std::string target;
        Outcome expected;
    };
    // The query is cut off before the path is matched, and one trailing slash is tolerated:
    // "/ping/" runs while "/ping//" is not found. Matching is case-sensitive and does not decode
    // percent escapes, so "/%70ing" is unknown. The path is judged before the method: DELETE on
    // "/nothing" gives 404, while PUT on "/start" gives 405. HEAD does not count as GET.
    const std::vector<Case> cases = {
        {verb::get, "/ping?" + DIGEST, runs(Endpoint::Ping)},
        {verb::get, "/ping/?" + DIGEST, runs(Endpoint::Ping)},
        {verb::post, "/start", runs(Endpoint::Start)},
        {verb::post, "/start/", runs(Endpoint::Start)},
        {verb::post, "/stop", runs(Endpoint::Stop)},
        {verb::post, "/stop/?ignored=1", runs(Endpoint::Stop)},
        {verb::get, "/ping//?" + DIGEST, NOT_FOUND},
        {verb::get, "//ping?" + DIGEST, NOT_FOUND},
        {verb::get, "/ping/x?" + DIGEST, NOT_FOUND},
        {verb::get, "/Ping?" + DIGEST, NOT_FOUND},
        {verb::get, "/PING?" + DIGEST, NOT_FOUND},
        {verb::get, "/pin?" + DIGEST, NOT_FOUND},
        {verb::get, "/pings?" + DIGEST, NOT_FOUND},
        {verb::get, "/%70ing?" + DIGEST, NOT_FOUND},
        {verb::get, "/", NOT_FOUND},
        {verb::get, "", NOT_FOUND},
        {verb::get, "ping?" + DIGEST, NOT_FOUND},
        {verb::post, "/logs/extra", NOT_FOUND},
        {verb::post, "/start/x", NOT_FOUND},
        {verb::post, "/stopp", NOT_FOUND},
        {verb::delete_, "/nothing", NOT_FOUND},
        {verb::post, "/ping?" + DIGEST, WRONG_METHOD},
        {verb::head, "/ping?" + DIGEST, WRONG_METHOD},
        {verb::head, "/logs", WRONG_METHOD},
        {verb::post, "/logs", WRONG_METHOD},
        {verb::put, "/logs/", WRONG_METHOD},
        {verb::get, "/start", WRONG_METHOD},
        {verb::get, "/stop/", WRONG_METHOD},
        {verb::put, "/start", WRONG_METHOD},
        {verb::options, "/stop", WRONG_METHOD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.method, c.target, json_body), c.expected) << http::to_string(c.method) << " " << c.target;
    }
}

TEST_F(Routes, GuardRefusesOriginsAndForeignHostsBeforeRouting) {
    using http::verb;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        verb method;
        std::string target;
        Headers headers;
        Outcome expected;
    };
    // An Origin header is refused by its mere presence, even when empty or local, while a missing
    // Host is accepted. The unknown path and the wrong method in these rows show the order: they
    // answer 403, not 404 or 405. Accepted hosts may differ in letter case and carry a port, an
    // empty port or a user part. The accepting rows use /logs because it needs neither query nor
    // body, so passing the guard is enough to run it.
    const std::vector<Case> cases = {
        {verb::get, "/ping?" + DIGEST, {{"Origin", "https://example.com"}}, FORBIDDEN},
        {verb::get, "/ping?" + DIGEST, {{"origin", ""}}, FORBIDDEN},
        {verb::get, "/ping?" + DIGEST, {{"ORIGIN", "null"}, {"Host", "localhost"}}, FORBIDDEN},
        {verb::get, "/nothing", {{"Origin", "http://localhost"}}, FORBIDDEN},
        {verb::post, "/ping", {{"Host", "evil.example"}}, FORBIDDEN},
        {verb::get, "/logs", {{"Host", ""}}, FORBIDDEN},
        {verb::get, "/logs", {{"Host", "[::1]"}}, FORBIDDEN},
        {verb::get, "/logs", {{"Host", "localhost/"}}, FORBIDDEN},
        {verb::get, "/logs", {{"Host", "localhost::80"}}, FORBIDDEN},
        // A value that is not visible ASCII is a bad header, even with an Origin present.
        {verb::get, "/logs", {{"Host", "localh\xC3\xB6st"}}, BAD_HEADER},
        {verb::get, "/logs", {{"Origin", "http://\x80"}}, BAD_HEADER},
        {verb::get, "/nothing", {{"Origin", "x"}, {"Host", "local\x7fhost"}}, BAD_HEADER},
        {verb::post, "/ping", {{"Origin", "\x01"}}, BAD_HEADER},
        // More than one Host is a bad request, whichever comes first and even when all agree;
        // it is refused before the guard looks at an Origin.
        {verb::get, "/logs", {{"Host", "localhost"}, {"Host", "evil.example"}}, BAD_HEADER},
        {verb::get, "/logs", {{"Host", "evil.example"}, {"Host", "localhost"}}, BAD_HEADER},
        {verb::get, "/logs", {{"Host", "localhost"}, {"host", "localhost"}}, BAD_HEADER},
        {verb::get, "/nothing", {{"Origin", "x"}, {"Host", "localhost"}, {"HOST", "localhost"}}, BAD_HEADER},
        {verb::get, "/logs", {{"host", "LOCALHOST:8080"}}, runs(Endpoint::Logs)},
        {verb::get, "/logs", {{"Host", "me@VantrelHelperService"}}, runs(Endpoint::Logs)},
        {verb::get, "/logs", {{"Host", "127.0.0.1:"}}, runs(Endpoint::Logs)},
        {verb::get, "/logs", {}, runs(Endpoint::Logs)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.method, c.target, c.headers), c.expected) << c.target;
    }
}

TEST_F(Routes, ForbiddenReplyClosesTheConnection) {
    // The target has no query, which would earn a 400 by itself; the guard answers first.
    RouteDecision decision = decide(http::verb::get, "/ping", {{"Origin", "https://example.com"}});
    ASSERT_TRUE(decision.reply);
    EXPECT_EQ((*decision.reply)["connection"], "close");
    EXPECT_FALSE(decision.reply->keep_alive());
}

TEST_F(Routes, PingQueryIsDecoded) {
    struct Case {
        std::string target;
        // Empty when the query must be refused with BAD_QUERY.
        std::optional<std::string> digest;
    };
    // Empty pairs between "&" are skipped and "+" becomes a space. Percent escapes are decoded
    // separately: "%41%2b" gives "A+", so an escaped plus stays a plus. A repeated key is refused
    // even when both values agree, and so is a key that is not known.
    const std::vector<Case> cases = {
        {"/ping?coreSha256=abc", "abc"},
        {"/ping/?&coreSha256=a+b&&", "a b"},
        {"/ping?coreSha256=%41%2b", "A+"},
        {"/ping", std::nullopt},
        {"/ping?", std::nullopt},
        {"/ping?coreSha256=a&coreSha256=a", std::nullopt},
        {"/ping?coreSha256=a&x=1", std::nullopt},
    };
    for (const auto& c : cases) {
        RouteDecision decision = decide(http::verb::get, c.target);
        if (!c.digest) {
            ASSERT_TRUE(decision.reply) << c.target;
            EXPECT_EQ(replies(decision.reply->result_int(), decision.reply->body().str()), BAD_QUERY) << c.target;
            // A refused ping still carries the protocol number, so a caller can learn it from the
            // 400 reply too.
            EXPECT_EQ((*decision.reply)["x-quorvex-helper-protocol"], "6") << c.target;
            continue;
        }
        ASSERT_FALSE(decision.reply) << c.target;
        EXPECT_EQ(decision.endpoint, Endpoint::Ping);
        EXPECT_EQ(decision.ping.core_sha256, *c.digest) << c.target;
    }
}

TEST_F(Routes, BodyChecksRunInOrder) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Headers headers;
        Outcome expected;
        // Compared only when the endpoint runs, so the refusing rows can leave it at 0.
        std::uint64_t body_length = 0;
    };
    // Repeated lengths are compared as numbers, so "0042" and "42" agree on 42, while 10 and 11 do
    // not. 4096 is the last size accepted. 18446744073709551615 still fits 64 bits and is too
    // large; one more overflows and counts as no length at all. A missing Content-Type is
    // accepted, an empty one is not.
    const std::vector<Case> cases = {
        {{{"Content-Length", "0"}}, runs(Endpoint::Start), 0},
        {{{"Content-Length", "4096"}}, runs(Endpoint::Start), 4096},
        {{{"Content-Length", "0042"}, {"Content-Length", "42"}}, runs(Endpoint::Start), 42},
        {{{"Content-Length", "10"}, {"Content-Type", "application/json"}}, runs(Endpoint::Start), 10},
        {{{"Content-Length", "10"}, {"Content-Type", "Application/JSON; charset=utf-8"}}, runs(Endpoint::Start), 10},
        {{}, MISSING_LENGTH},
        {{{"Transfer-Encoding", "chunked"}}, MISSING_LENGTH},
        {{{"Content-Length", ""}}, MISSING_LENGTH},
        {{{"Content-Length", "ten"}}, MISSING_LENGTH},
        {{{"Content-Length", "-1"}}, MISSING_LENGTH},
        {{{"Content-Length", "+10"}}, MISSING_LENGTH},
        {{{"Content-Length", "1 0"}}, MISSING_LENGTH},
        {{{"Content-Length", "10"}, {"Content-Length", "11"}}, MISSING_LENGTH},
        {{{"Content-Length", "10"}, {"Content-Length", "x"}}, MISSING_LENGTH},
        {{{"Content-Length", "18446744073709551616"}}, MISSING_LENGTH},
        {{{"Content-Length", "4097"}}, TOO_LARGE},
        {{{"Content-Length", "18446744073709551615"}}, TOO_LARGE},
        {{{"Content-Length", "10"}, {"Content-Type", "text/plain"}}, UNHANDLED},
        {{{"Content-Length", "10"}, {"Content-Type", "application/json\x80"}}, UNHANDLED},
        {{{"Content-Length", "10"}, {"Content-Type", ""}}, UNHANDLED},
        // The earliest failing check decides.
        {{{"Content-Type", "text/plain"}}, MISSING_LENGTH},
        {{{"Content-Length", "5000"}, {"Content-Type", "text/plain"}}, TOO_LARGE},
    };
    for (const auto& c : cases) {
        // Uses decide() rather than outcome(), because the body length is checked as well.
        RouteDecision decision = decide(http::verb::post, "/start", c.headers);
        Outcome got =
            decision.reply ? replies(decision.reply->result_int(), decision.reply->body().str()) : runs(decision.endpoint);
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.headers);
        if (!decision.reply) {
            EXPECT_EQ(decision.body_length, c.body_length) << ::testing::PrintToString(c.headers);
        }
        // The stop route applies the same checks.
        Outcome stop = outcome(http::verb::post, "/stop", c.headers);
        // An accepting row names the start endpoint, so for /stop only the fact that something
        // runs carries over; a refusal must be the same on both routes.
        if (c.expected.endpoint) {
            EXPECT_EQ(stop, runs(Endpoint::Stop)) << ::testing::PrintToString(c.headers);
        } else {
            EXPECT_EQ(stop, c.expected) << ::testing::PrintToString(c.headers);
        }
    }
    RouteDecision too_large = decide(http::verb::post, "/start", {{"Content-Length", "4097"}});
    ASSERT_TRUE(too_large.reply);
    // The oversized body is left unread, so on a kept connection its bytes would be taken for the
    // next request.
    EXPECT_FALSE(too_large.reply->keep_alive());
}

TEST_F(Routes, BodyRepliesAfterTheHead) {
    // These replies belong to the time after routing, when the head was accepted and the body then
    // turns out unreadable or is not JSON.
    EXPECT_EQ(replies(RouteTree::body_read_failed().result_int(), RouteTree::body_read_failed().body().str()), UNHANDLED);
    const Reply bad_json = RouteTree::bad_json_body();
    EXPECT_EQ(bad_json.result_int(), 400u);
    EXPECT_EQ(bad_json.body(), R"({"code":"invalidRequest","message":"invalid JSON request body"})");
    // An empty body is not JSON.
    EXPECT_FALSE(RouteTree::start_params(""));
    EXPECT_FALSE(RouteTree::stop_params(""));
    // The parameters may come as a JSON array, whose elements fill the fields by position: first
    // the address, then the session ID.
    auto start = RouteTree::start_params(R"(["a","s"])");
    // Must be fatal, as the next lines dereference the optional.
    ASSERT_TRUE(start);
    EXPECT_EQ(start->address, "a");
    EXPECT_EQ(start->session_id, "s");
}

} // namespace
} // namespace vantrel
