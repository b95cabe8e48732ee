#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "service/hub/api_handler.hpp"
#include "service/hub/responses.hpp"
#include "service/hub/routes.hpp"
#include "service/linux/http_connection.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

Reply failing_ping(const PingParams&) { throw std::runtime_error("ping broke"); }
Reply failing_start(const StartParams&) { throw std::runtime_error("start broke"); }
Reply echoing_stop(const StopParams& params) {
    return json_response(StopReply{params.session_id, true, std::nullopt}, 200);
}

// One connection served by the real connection loop over a socket pair; the test is the client.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server_.emplace(server_io_, asio::local::stream_protocol(), fds[0]);
        client_.emplace(client_io_, asio::local::stream_protocol(), fds[1]);
        auto serve = [this]() -> asio::awaitable<void> {
            co_await serve_connection(*server_, handler_, state_);
        };
        asio::co_spawn(server_io_, std::move(serve), [this](std::exception_ptr) { served_ = true; });
        server_thread_ = std::thread([this] { server_io_.run(); });
    }

    void TearDown() override {
        client_.reset();
        server_thread_.join();
        EXPECT_TRUE(served_);
    }

    void send(const std::string& raw) { asio::write(*client_, asio::buffer(raw)); }

    http::response<http::string_body> receive() {
        http::response<http::string_body> reply;
        http::read(*client_, buffer_, reply);
        return reply;
    }

    RouteTree tree_{CoreOperations{failing_ping, failing_start, echoing_stop}};
    BlockingPool pool_;
    ApiHandler handler_{tree_, pool_};
    ConnectionState state_;
    asio::io_context server_io_;
    asio::io_context client_io_;
    std::optional<Socket> server_;
    std::optional<Socket> client_;
    std::thread server_thread_;
    bool served_ = false;
    boost::beast::flat_buffer buffer_;
};

TEST_F(Connection, WorkerFailuresBecomeReplies) {
    send("GET /ping?coreSha256=x HTTP/1.1\r\n\r\n");
    auto ping = receive();
    EXPECT_EQ(ping.result_int(), 409u);
    EXPECT_EQ(ping.body(), "Helper ping task failed: the worker ended with an unexpected exception: ping broke");
    EXPECT_EQ(ping["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(ping["x-quorvex-helper-protocol"], "6");

    send("POST /start HTTP/1.1\r\nContent-Length: 9\r\n\r\n[\"a\",\"s\"]");
    auto start = receive();
    EXPECT_EQ(start.result_int(), 500u);
    EXPECT_EQ(start.body(), R"({"code":"internalError","message":"Core start task failed: )"
                            R"(the worker ended with an unexpected exception: start broke"})");
    EXPECT_EQ(start["content-type"], "application/json");
}

TEST_F(Connection, UnreadBodiesDoNotDesynchroniseKeepAlive) {
    // A GET with a body, then a refused POST with a body: the next request still starts where it should.
    send("GET /logs HTTP/1.1\r\nContent-Length: 17\r\n\r\nPOST /stop HTTP/1");
    EXPECT_EQ(receive().result_int(), 200u);
    send("POST /nothing HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(receive().result_int(), 404u);
    send("POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 17\r\n\r\n{\"sessionId\":\"k\"}");
    auto stop = receive();
    EXPECT_EQ(stop.result_int(), 200u);
    EXPECT_EQ(stop.body(), R"({"sessionId":"k","stopped":true})");

    send("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    auto empty = receive();
    EXPECT_EQ(empty.result_int(), 400u);
    EXPECT_EQ(empty.body(), R"({"code":"invalidRequest","message":"invalid JSON request body"})");
}

TEST_F(Connection, OversizedBodyIsRefusedUnreadAndClosesTheConnection) {
    // Only the head is sent: the reply must not wait for the announced body.
    send("POST /start HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 4097\r\n\r\n");
    auto reply = receive();
    EXPECT_EQ(reply.result_int(), 413u);
    EXPECT_EQ(reply["connection"], "close");
    char byte;
    boost::system::error_code ec;
    client_->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(Connection, ForbiddenClientClosesTheConnection) {
    send("GET /logs HTTP/1.1\r\nOrigin: https://example.com\r\n\r\nGET /logs HTTP/1.1\r\n\r\n");
    auto reply = receive();
    EXPECT_EQ(reply.result_int(), 403u);
    char byte;
    boost::system::error_code ec;
    client_->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

} // namespace
} // namespace vantrel
