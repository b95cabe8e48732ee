#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "service/hub/api_handler.hpp"
#include "service/hub/responses.hpp"
#include "service/linux/http_connection.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

Reply failing_ping(const PingParams&) { throw std::runtime_error("ping broke"); }
Reply failing_start(const StartParams&) { throw std::runtime_error("start broke"); }
// The session "slow" takes longer than any of the short time-outs below.
Reply echoing_stop(const StopParams& params) {
    if (params.session_id == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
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
            co_await serve_connection(*server_, api_, pool_, state_, timeouts_);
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

    ConnectionTimeouts timeouts_;
    ApiHandler api_{CoreOperations{failing_ping, failing_start, echoing_stop}};
    BlockingPool pool_;
    ConnectionState state_;
    asio::io_context server_io_;
    asio::io_context client_io_;
    std::optional<Socket> server_;
    std::optional<Socket> client_;
    std::thread server_thread_;
    std::atomic<bool> served_{false};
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

// The same loop with time-outs short enough to watch.
class ConnectionTimeout : public Connection {
protected:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds REQUEST{200};
    static constexpr std::chrono::milliseconds IDLE{1500};
    static constexpr std::chrono::milliseconds WRITE{200};

    ConnectionTimeout() { timeouts_ = {REQUEST, IDLE, WRITE}; }

    // How long until the server ends the connection, reading (and dropping) whatever it sends;
    // nothing when it is still open after `limit`.
    // The server's clock starts a moment before the client's: the bounds below allow for it.
    static constexpr auto SLACK = std::chrono::milliseconds(50);

    std::optional<Clock::duration> time_to_close(Clock::time_point since, std::chrono::milliseconds limit) {
        const int fd = client_->native_handle();
        const auto end = Clock::now() + limit;
        char buffer[65536];
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) != 1) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return Clock::now() - since;
            }
        }
        return std::nullopt;
    }
};

// A client that stalls before its request is complete loses the connection after the request
// time-out, without a reply; one that says nothing at all likewise.
TEST_F(ConnectionTimeout, StalledRequestsAreCut) {
    const auto begin = Clock::now();
    send("POST /stop HTTP/1.1\r\nContent-Length: 17\r\n\r\n{\"sess");
    auto closed = time_to_close(begin, std::chrono::seconds(5));
    ASSERT_TRUE(closed) << "a request whose body never came kept its connection";
    EXPECT_GE(*closed, REQUEST - SLACK);
}

TEST_F(ConnectionTimeout, SilentConnectionIsCut) {
    const auto begin = Clock::now();
    auto closed = time_to_close(begin, std::chrono::seconds(5));
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, REQUEST - SLACK);
}

TEST_F(ConnectionTimeout, HalfAHeadIsCut) {
    const auto begin = Clock::now();
    send("GET /logs HTTP/1.1\r\nHost: loc");
    auto closed = time_to_close(begin, std::chrono::seconds(5));
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, REQUEST - SLACK);
}

// Between requests the longer idle time-out applies; work on a request has none.
TEST_F(ConnectionTimeout, IdleKeepAliveLastsTheIdleTimeOutAndWorkHasNone) {
    send("POST /stop HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"sessionId\":\"slow\"}");
    auto reply = receive();
    EXPECT_EQ(reply.result_int(), 200u) << "a request was cut while its work ran";
    EXPECT_EQ(reply.body(), R"({"sessionId":"slow","stopped":true})");

    // Well past the request time-out, the idle connection still serves.
    std::this_thread::sleep_for(REQUEST * 3);
    send("GET /logs HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive().result_int(), 200u);

    const auto idle_from = Clock::now();
    auto closed = time_to_close(idle_from, std::chrono::seconds(10));
    ASSERT_TRUE(closed) << "an idle connection was never closed";
    EXPECT_GE(*closed, IDLE - SLACK);
}

// A client that sends request after request and reads no reply fills its receive buffer; the
// write that no longer moves is given up after the write time-out and the connection ends.
TEST_F(ConnectionTimeout, ClientThatNeverReadsIsCut) {
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        many += "GET /nowhere HTTP/1.1\r\n\r\n";
    }
    // The server stops reading once its replies back up; send what fits without blocking.
    client_->non_blocking(true);
    boost::system::error_code ec;
    std::size_t sent = 0;
    const auto begin = Clock::now();
    while (sent < many.size() && Clock::now() - begin < std::chrono::seconds(2)) {
        sent += client_->write_some(asio::buffer(many.data() + sent, many.size() - sent), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (ec) {
            break;
        }
    }
    client_->non_blocking(false);
    ASSERT_GT(sent, 0u);
    // The server's loop ends by itself, while the client still has not read a byte.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!served_ && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served_) << "a write to a client that never reads never ended";
}

} // namespace
} // namespace vantrel
