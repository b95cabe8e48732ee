#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/system.hpp"
#include "client/helper_client.hpp"
#include "client/requests.hpp"
#include "owned_listener.hpp"

// The exchange against stand-ins for the helper on a real socket: what it makes of each way a
// listener can answer, and that it says nothing to a listener that is not root.
namespace vantrel::client {
namespace {

const std::string SOCKET = "/tmp/vantrel-client-test-" + std::to_string(::getpid()) + ".sock";

// Accepts one connection, reads the request's head and answers with `response` (or, without
// one, closes at once). What it was sent is kept for the test to look at.
class OneShotServer {
public:
    OneShotServer(UniqueFd listener, std::optional<std::string> response)
        : listener_(std::move(listener)), thread_([this, response = std::move(response)] { serve(response); }) {}
    ~OneShotServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::unlink(SOCKET.c_str());
    }
    const std::string& received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

private:
    void serve(const std::optional<std::string>& response) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) {
            return;
        }
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            return;
        }
        char buffer[4096];
        pollfd readable{connection.get(), POLLIN, 0};
        while (received_.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 1000) == 1) {
            const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        if (response) {
            (void)::send(connection.get(), response->data(), response->size(), MSG_NOSIGNAL);
        }
    }

    UniqueFd listener_;
    std::string received_;
    std::thread thread_;
};

class HelperClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "listeners of other users need root";
        }
    }
};

const ApiRequest PING{ApiRequest::Method::Get, "/ping?coreSha256=x", std::nullopt};

TEST_F(HelperClient, ReadsARootListenersReply) {
    OneShotServer server(listen_as(0, SOCKET),
                         "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                         "x-quorvex-helper-protocol: 6\r\ncontent-length: 23\r\n\r\n/usr/lib/vantrel/helper");
    ApiExchange result = exchange(SOCKET, PING, std::chrono::seconds(5));
    EXPECT_EQ(result.outcome, ApiExchange::Outcome::Replied) << result.detail;
    EXPECT_EQ(result.reply.status, 200u);
    EXPECT_EQ(result.reply.protocol, "6");
    EXPECT_EQ(result.reply.body, "/usr/lib/vantrel/helper");
    EXPECT_EQ(result.helper_pid, ::getpid());
    EXPECT_TRUE(server.received().starts_with("GET /ping?coreSha256=x HTTP/1.1\r\n")) << server.received();
}

// Someone's own listener in the helper's place (a stale path, a test double, or someone who
// wants what clients send) gets no request, and its answer is not believed.
TEST_F(HelperClient, RefusesAListenerThatIsNotRoot) {
    OneShotServer server(listen_as(4243, SOCKET), "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nsure");
    ApiExchange result =
        exchange(SOCKET, {ApiRequest::Method::Post, "/start", R"({"sessionId":"secret"})"}, std::chrono::seconds(5));
    EXPECT_EQ(result.outcome, ApiExchange::Outcome::ListenerNotRoot);
    EXPECT_EQ(result.listener_uid, 4243u);
    EXPECT_EQ(result.detail, "the process that listens there runs as UID 4243, not as root, so it is not the helper");
    EXPECT_EQ(result.reply.status, 0u);
    EXPECT_EQ(server.received(), "") << "nothing is sent to it";
}

TEST_F(HelperClient, NamesEveryOtherWayAnExchangeFails) {
    using Outcome = ApiExchange::Outcome;
    struct Case {
        const char* name;
        std::optional<std::string> response;
        Outcome outcome;
    };
    const Case cases[] = {
        {"closed without a word", std::nullopt, Outcome::NoReply},
        {"not HTTP", std::string("SSH-2.0-OpenSSH\r\n\r\n"), Outcome::BadReply},
        {"cut short", std::string("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"), Outcome::BadReply},
    };
    for (const Case& c : cases) {
        OneShotServer server(listen_as(0, SOCKET), c.response);
        EXPECT_EQ(exchange(SOCKET, PING, std::chrono::seconds(5)).outcome, c.outcome) << c.name;
    }

    // A listener that never accepts: the request waits in its queue until the limit.
    {
        UniqueFd silent = listen_as(0, SOCKET);
        ApiExchange result = exchange(SOCKET, PING, std::chrono::milliseconds(300));
        EXPECT_EQ(result.outcome, Outcome::TimedOut);
        EXPECT_EQ(result.detail, "the helper did not answer in time");
        ::unlink(SOCKET.c_str());
    }

    ApiExchange missing = exchange(SOCKET, PING, std::chrono::seconds(1));
    EXPECT_EQ(missing.outcome, Outcome::ConnectFailed);
    EXPECT_EQ(missing.os_error, ENOENT);
}

// A helper left running from before an upgrade refuses the new Core beside it: start gives the
// next step that ping and status give for the same stale helper, restart it first.
TEST_F(HelperClient, StartSendsAStaleHelperToTheSameRestartAsPing) {
    const std::string address = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + ".sock";
    UniqueFd control = listen_as(4242, address);
    ASSERT_TRUE(control.valid());
    const std::string body = R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})";
    OneShotServer server(listen_as(0, SOCKET), "HTTP/1.1 409 Conflict\r\ncontent-type: application/json\r\n"
                                               "x-quorvex-helper-protocol: 6\r\ncontent-length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    Context context;
    context.uid = 4242;
    context.socket_path = SOCKET;
    context.root_tools = {std::nullopt, false, "/usr/bin/sudo"};
    const StartResult started = start_core(context, address, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(started.advice.cause, "the helper could not start the Core with the control socket " + address +
                                        ": coreVerificationFailed: Core executable SHA256 mismatch");
    EXPECT_EQ(step_lines(started.advice),
              (std::vector<std::string>{
                  "If the package was just upgraded, restart the service: sudo systemctl restart vantrel-helper",
                  "Otherwise reinstall the package and register again: vantrel-helperctl setup"}));
    const PingVerdict pinged =
        judge_ping(context, {409, "application/json", "6", R"({"code":"coreSha256Mismatch","message":"m"})"},
                   std::string(64, 'a'), DigestSource::Built);
    EXPECT_EQ(started.advice.next, pinged.advice.next);
    ::unlink(address.c_str());
}

} // namespace
} // namespace vantrel::client
