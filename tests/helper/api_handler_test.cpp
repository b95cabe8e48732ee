/*
 * Tests the two-step decision an ApiHandler makes about a request, with fake core operations in
 * place of the real ones. A request head goes into decide and comes back as a finished reply, as
 * work still to be run, or as a demand for a body; in the last case the body goes into a second
 * decide, which gives work or a refusal. The fakes echo their parameters into the reply text, so a
 * test sees that parsing filled the right fields. They also bump one global counter, which shows
 * when the work really ran and has to be zeroed before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/api_handler.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {
namespace {

namespace http = boost::beast::http;

// How often the fakes ran: deciding must run none of them, running the work exactly one.
int operations_run = 0;

// The 11 is Beast's notation for HTTP/1.1.
Reply text_reply(std::string body) {
    Reply reply(http::status::ok, 11);
    reply.body() = std::move(body);
    return reply;
}
Reply fake_ping(const PingParams& params) {
    ++operations_run;
    return text_reply("ping " + params.core_sha256);
}
Reply fake_start(const StartParams& params) {
    ++operations_run;
    return text_reply("start " + params.address + " " + params.session_id);
}
Reply fake_stop(const StopParams& params) {
    ++operations_run;
    return text_reply("stop " + params.session_id);
}

// Builds a head without a body, as decide sees it before any body is read. An empty content_length
// leaves the header out altogether, which differs from announcing "0".
RequestHead head_of(http::verb method, std::string_view target, std::string_view content_length = {}) {
    RequestHead head;
    head.method(method);
    head.target(target);
    if (!content_length.empty()) {
        head.set(http::field::content_length, content_length);
    }
    return head;
}

class Api : public ::testing::Test {
protected:
    // The counter is global and outlives the fixture, so a count left by an earlier test would
    // spoil the checks.
    void SetUp() override { operations_run = 0; }

    ApiHandler api_{CoreOperations{fake_ping, fake_start, fake_stop}};
};

TEST_F(Api, RefusalsAreRepliesFromTheHead) {
    Decision decision = api_.decide(head_of(http::verb::get, "/nothing"));
    ASSERT_TRUE(std::holds_alternative<Reply>(decision));
    EXPECT_EQ(std::get<Reply>(decision).result_int(), 404u);

    // The announced length alone brings the 413: no body exists here, so the refusal cannot depend
    // on reading one.
    decision = api_.decide(head_of(http::verb::post, "/start", "4097"));
    ASSERT_TRUE(std::holds_alternative<Reply>(decision));
    EXPECT_EQ(std::get<Reply>(decision).result_int(), 413u);
    EXPECT_EQ(operations_run, 0);
}

TEST_F(Api, PingIsBriefWorkThatIsNotRunWhileDeciding) {
    Decision decision = api_.decide(head_of(http::verb::get, "/ping?coreSha256=abc"));
    ASSERT_TRUE(std::holds_alternative<BlockingWork>(decision));
    BlockingWork& work = std::get<BlockingWork>(decision);
    EXPECT_EQ(operations_run, 0);
    EXPECT_TRUE(work.brief);
    EXPECT_EQ(work.run().body(), "ping abc");
    EXPECT_EQ(operations_run, 1);

    // The failure reply is made from the message alone, so it can be asked for even though this
    // work succeeded. Ping fails with 409 and plain text, start and stop with 500 and JSON.
    const Reply failed = work.failed("it broke");
    EXPECT_EQ(failed.result_int(), 409u);
    EXPECT_EQ(failed.body(), "Helper ping task failed: it broke");
    EXPECT_EQ(failed["x-quorvex-helper-protocol"], "6");
}

TEST_F(Api, StartAndStopAskForTheirBodyThenGiveWork) {
    struct Case {
        std::string target;
        Endpoint endpoint;
        std::string body;
        std::string ran;
        std::string failure;
    };
    // The start body is an array read by position, address then session id, while stop takes an
    // object. The slash at the end of "/stop/" still leads to the stop endpoint.
    const std::vector<Case> cases = {
        {"/start", Endpoint::Start, R"(["a","s"])", "start a s",
         R"({"code":"internalError","message":"Core start task failed: it broke"})"},
        {"/stop/", Endpoint::Stop, R"({"sessionId":"k"})", "stop k",
         R"({"code":"internalError","message":"Core stop task failed: it broke"})"},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not per case, so the second case would otherwise begin at 1.
        operations_run = 0;
        const std::string length = std::to_string(c.body.size());
        Decision decision = api_.decide(head_of(http::verb::post, c.target, length));
        ASSERT_TRUE(std::holds_alternative<ReadBody>(decision)) << c.target;
        const ReadBody asked = std::get<ReadBody>(decision);
        EXPECT_EQ(asked.length, c.body.size()) << c.target;
        EXPECT_EQ(asked.endpoint, c.endpoint) << c.target;

        Answer answer = api_.decide(asked, c.body);
        ASSERT_TRUE(std::holds_alternative<BlockingWork>(answer)) << c.target;
        BlockingWork& work = std::get<BlockingWork>(answer);
        EXPECT_EQ(operations_run, 0) << c.target;
        EXPECT_FALSE(work.brief) << c.target;
        EXPECT_EQ(work.run().body(), c.ran);
        EXPECT_EQ(operations_run, 1) << c.target;
        const Reply failed = work.failed("it broke");
        EXPECT_EQ(failed.result_int(), 500u) << c.target;
        EXPECT_EQ(failed.body(), c.failure);

        // A body that is not the expected JSON is refused without running anything.
        Answer refused = api_.decide(asked, "");
        ASSERT_TRUE(std::holds_alternative<Reply>(refused)) << c.target;
        EXPECT_EQ(std::get<Reply>(refused).body(),
                  R"({"code":"invalidRequest","message":"invalid JSON request body"})");
        EXPECT_EQ(operations_run, 1) << c.target;
    }
}

// The loop adds MAX_LOG_LINES - 3 fillers and three more lines follow, which fills the log
// exactly: with a limit of 5, two fillers, then "a", "" and "b". Writing i + 3 on the left avoids
// an unsigned subtraction that could wrap.
TEST_F(Api, LogsReplyJoinsTheKeptLines) {
    // Overwrite whatever the log held, so its content is known.
    for (std::size_t i = 0; i + 3 < MAX_LOG_LINES; ++i) {
        log_message("filler");
    }
    log_message("a");
    log_message("");
    log_message("b");
    RequestHead head = head_of(http::verb::get, "/logs?ignored");
    head.set(http::field::host, "localhost");
    Decision decision = api_.decide(head);
    ASSERT_TRUE(std::holds_alternative<Reply>(decision));
    const Reply& reply = std::get<Reply>(decision);
    EXPECT_EQ(reply.result_int(), 200u);
    std::string expected;
    for (std::size_t i = 0; i + 3 < MAX_LOG_LINES; ++i) {
        expected += "filler\n";
    }
    // The empty line survives as two newlines in a row, and no newline follows the last line.
    expected += "a\n\nb";
    EXPECT_EQ(reply.body(), expected);
    EXPECT_EQ(reply["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply["cache-control"], "no-store");
    EXPECT_EQ(reply.count("x-quorvex-helper-protocol"), 0u);
    for (const auto& field : reply.base()) {
        // Beast writes a field set through its enum in mixed case, as in Content-Length, so that
        // one is exempt from the lower-case rule.
        if (field.name() != http::field::content_length) {
            const std::string name(field.name_string());
            EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
        }
    }
    EXPECT_EQ(operations_run, 0);
}

// The replies to one version of the log refer to the same lines instead of copying them, and
// what goes over the wire is those lines joined.
TEST_F(Api, LogsRepliesOfOneVersionShareTheLines) {
    log_message("x");
    log_message("y");
    const RequestHead head = head_of(http::verb::get, "/logs");
    const Reply first = std::get<Reply>(api_.decide(head));
    const Reply second = std::get<Reply>(api_.decide(head));
    // Two null pointers would compare equal below, so the shared lines must exist first.
    ASSERT_TRUE(first.body().shared());
    EXPECT_EQ(first.body().shared().get(), second.body().shared().get());

    std::ostringstream wire;
    wire << first;
    const std::string joined = joined_logs();
    // The log is shared by the whole process and may hold lines from other tests, so only its end
    // is known.
    EXPECT_TRUE(joined.ends_with("x\ny")) << joined;
    // The body directly follows the blank line that ends the head, with no chunk size between
    // them.
    EXPECT_TRUE(wire.str().ends_with("\r\n\r\n" + joined)) << wire.str();
    EXPECT_EQ(first[http::field::content_length], std::to_string(joined.size()));

    log_message("z");
    const Reply third = std::get<Reply>(api_.decide(head));
    // The first reply still holds its lines, so their address cannot have been reused for the new
    // ones.
    EXPECT_NE(third.body().shared().get(), first.body().shared().get());
    EXPECT_EQ(first.body(), joined) << "a reply once made never changes";
}

} // namespace
} // namespace vantrel
