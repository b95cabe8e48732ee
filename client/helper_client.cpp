#include "client/helper_client.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/socket.h>

#include "base/system.hpp"
#include "base/system_error.hpp"
#include "base/translation.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::client {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A blocking descriptor read with a deadline, in the shape Beast's synchronous reads expect.
class DeadlineStream {
public:
    DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    // Fills only the first buffer of the sequence. A short read is enough, because Beast calls
    // again until the message is complete. A return of 0 comes with `ec` set.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        auto buffer = *boost::asio::buffer_sequence_begin(buffers);
        if (!wait(POLLIN, ec)) {
            return 0;
        }
        const Result<std::size_t> got =
            sys::recv(fd_, std::span<char>(static_cast<char*>(buffer.data()), buffer.size()), 0);
        if (!got) {
            // An error without a system number becomes EIO: a value of 0 in `ec` would read as
            // success.
            ec.assign(got.error().os_error().value_or(EIO), boost::system::system_category());
            return 0;
        }
        // An orderly close gets the code that exchange() later compares with to recognise a
        // connection closed without a reply.
        if (*got == 0) {
            ec = http::error::end_of_stream;
            return 0;
        }
        return *got;
    }

    // Required by the stream concept; the client only uses the error-code form above.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    // send() may take only part of the data, so the loop drops what was sent and waits again for
    // room. MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by
    // default would end the process.
    bool write_all(std::string_view data, boost::system::error_code& ec) {
        while (!data.empty()) {
            if (!wait(POLLOUT, ec)) {
                return false;
            }
            const Result<std::size_t> sent = sys::send(fd_, data, MSG_NOSIGNAL);
            if (!sent) {
                ec.assign(sent.error().os_error().value_or(EIO), boost::system::system_category());
                return false;
            }
            data.remove_prefix(*sent);
        }
        return true;
    }

    // Set only when wait() finds the deadline passed, so exchange() can tell its own limit from an
    // error of the socket.
    bool timed_out() const { return timed_out_; }

private:
    // Any event ends the wait, including a hang-up or error that poll() reports unasked; the
    // recv() or send() that follows then says what happened.
    bool wait(short events, boost::system::error_code& ec) {
        while (true) {
            // The cast drops fractions, so with 0.4 ms left the count is 0 and the deadline counts
            // as passed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd p{fd_, events, 0};
            // The cap keeps the time within an int. A longer wait is done in slices: 150 s left
            // polls for 60 s, 60 s and about 30 s, and the deadline is checked anew before each.
            const Result<int> ready =
                sys::poll(std::span(&p, 1), static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (!ready) {
                ec.assign(ready.error().os_error().value_or(EIO), boost::system::system_category());
                return false;
            }
            if (*ready > 0) {
                return true;
            }
        }
    }

    int fd_;
    Clock::time_point deadline_;
    bool timed_out_ = false;
};

// The target is inserted as it stands, so it must already be encoded, as ping_target() does.
// Content-Length counts the bytes of the body; a request without a body ends at the blank line.
std::string request_text(const ApiRequest& request) {
    std::string text = request.method == ApiRequest::Method::Get ? "GET " : "POST ";
    text += request.target;
    text += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (request.json_body) {
        text += "Content-Type: application/json\r\nContent-Length: ";
        text += std::to_string(request.json_body->size());
        text += "\r\n\r\n";
        text += *request.json_body;
    } else {
        text += "\r\n";
    }
    return text;
}

// The reply keeps its defaults, so its status is 0. `helper_pid` stays 0 for failures that come
// before the peer is known.
ApiExchange failed(ApiExchange::Outcome outcome, int os_error, std::string detail, pid_t helper_pid = 0) {
    ApiExchange result;
    result.outcome = outcome;
    result.os_error = os_error;
    result.detail = std::move(detail);
    result.helper_pid = helper_pid;
    return result;
}

} // namespace

ApiExchange exchange(const std::string& socket_path, const ApiRequest& request, std::chrono::milliseconds limit) {
    using Outcome = ApiExchange::Outcome;
    const auto deadline = Clock::now() + limit;
    auto connect_failed = [](const ErrorChain& error) {
        const int number = error.os_error().value_or(0);
        return failed(Outcome::ConnectFailed, number, error.message());
    };
    Result<UniqueFd> fd = sys::socket(AF_UNIX, SOCK_STREAM);
    if (!fd) {
        return connect_failed(fd.error());
    }
    // A helper whose backlog is full would keep connect() waiting; the send time-out bounds it.
    // Without it the wait is only longer, so a failure to set it is no reason not to try.
    timeval connect_limit{static_cast<time_t>(limit.count() / 1000),
                          static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    (void)sys::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &connect_limit, sizeof connect_limit);
    if (Status connected = sys::connect(fd->get(), socket_path); !connected) {
        const int error = connected.error().os_error().value_or(0);
        if (error == EAGAIN || error == EINPROGRESS) {
            return failed(Outcome::TimedOut, error, tr("the helper did not accept the connection in time"));
        }
        return connect_failed(connected.error());
    }
    // Only root can make the helper's socket; a listener of any other user took its place (a
    // stale path, a test double, or someone who wants to read what the client sends).
    const Result<ucred> peer = sys::peer_credentials(fd->get());
    if (!peer) {
        return failed(Outcome::ConnectFailed, peer.error().os_error().value_or(0),
                      trf("cannot tell who listens: {error}", {{"error", peer.error().message()}}));
    }
    if (peer->uid != 0) {
        ApiExchange result = failed(Outcome::ListenerNotRoot, 0,
                                    trf("the process that listens there runs as UID {uid}, not as root, so it is "
                                        "not the helper",
                                        {{"uid", std::to_string(peer->uid)}}),
                                    peer->pid);
        result.listener_uid = peer->uid;
        return result;
    }
    const pid_t helper_pid = peer->pid;

    DeadlineStream stream(fd->get(), deadline);
    boost::system::error_code ec;
    if (!stream.write_all(request_text(request), ec)) {
        if (stream.timed_out()) {
            return failed(Outcome::TimedOut, 0, tr("the helper did not take the request in time"), helper_pid);
        }
        return failed(Outcome::NoReply, ec.value(), os_error_text(ec.value()), helper_pid);
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) {
        if (stream.timed_out()) {
            return failed(Outcome::TimedOut, 0, tr("the helper did not answer in time"), helper_pid);
        }
        const bool nothing_came = !parser.got_some();
        if (nothing_came && (ec == http::error::end_of_stream || ec == boost::system::errc::connection_reset)) {
            return failed(Outcome::NoReply, 0, tr("the connection was closed without a reply"), helper_pid);
        }
        return failed(Outcome::BadReply, 0, ec.message(), helper_pid);
    }
    auto& message = parser.get();
    ApiExchange result;
    result.helper_pid = helper_pid;
    result.reply.status = message.result_int();
    result.reply.content_type = std::string(message[http::field::content_type]);
    if (auto protocol = message.find(PROTOCOL_HEADER); protocol != message.end()) {
        result.reply.protocol = std::string(protocol->value());
    }
    result.reply.body = std::move(message.body());
    return result;
}

} // namespace vantrel::client
