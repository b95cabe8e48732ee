#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/hub/api_handler.hpp"
#include "service/hub/reply.hpp"
#include "service/linux/blocking_pool.hpp"
#include "service/linux/run_blocking.hpp"

namespace vantrel {

// How long a connection may take over each part of its life. A client that stalls past one
// loses its connection, so no client can hold a connection (and its descriptor) for ever, nor
// hold up the shutdown with a reply it never reads. Working on a request has no limit: the
// Core operations bound themselves.
struct ConnectionTimeouts {
    // From the connection's start, or from the first byte of a later request, to the end of
    // its head; also for reading a body that the API asked for.
    std::chrono::milliseconds request{std::chrono::seconds(10)};
    // Between the end of a reply and the first byte of the next request on a kept-alive
    // connection.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
    // For sending one reply.
    std::chrono::milliseconds write{std::chrono::seconds(5)};
};

// What a connection shares with the service's drain and its connection cap. All members but
// `waiting_since` are touched only on the connection's own executor, which one thread runs, so
// they need no lock.
struct ConnectionState {
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t BUSY = -1;

    // Set once the shutdown began: no further request is read.
    bool stopping = false;
    // Set when the service gives the connection up to make room for a newer one: a request
    // still on its way is dropped without a reply.
    bool given_up = false;
    // A complete request is being answered; the drain lets it finish. A request whose body
    // is still on its way is not complete: the drain closes its connection without a reply.
    bool answering = false;
    // The reply is being sent: its time-out applies even though the request is complete.
    bool writing = false;
    // When the current part of the connection's life must end; no limit while a complete
    // request is being worked on.
    Clock::time_point deadline = Clock::time_point::max();
    // Since when (the clock's ticks) the connection has waited for a request that is not
    // complete yet (none of it, part of its head or of its body), or BUSY while a complete
    // request is answered. Read by the service's thread to choose which connection to give up
    // when it has too many: a client that starts requests and never finishes them holds no
    // connection against a newer one. A new connection waits from its start, before its loop
    // first runs.
    std::atomic<std::int64_t> waiting_since{Clock::now().time_since_epoch().count()};

    // True when the deadline has passed and still applies.
    bool overdue(Clock::time_point now) const { return now >= deadline && (!answering || writing); }
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

namespace detail {

// A body that the API did not ask for is skipped when it is small and announced, so the next
// request on the connection starts where it should; otherwise the connection closes.
inline constexpr std::uint64_t SKIPPABLE_BODY = 64 * 1024;

// What the read that ends an idle wait takes at most; a request's head fits in it.
inline constexpr std::size_t FIRST_READ = 4096;

// Ends the connection once its deadline has passed. It wakes at the deadline or, when that
// lies further ahead or there is none, after the shortest time-out: a deadline set later is
// never earlier than that, so it is kept to the moment without re-arming the timer for each
// change. A request therefore costs no timer call at all; a connection costs at most one
// wake-up per shortest time-out.
template <class Socket>
class Watchdog : public std::enable_shared_from_this<Watchdog<Socket>> {
public:
    Watchdog(Socket& socket, ConnectionState& state, std::chrono::milliseconds tick)
        : socket_(socket), state_(state), tick_(tick), timer_(socket.get_executor()) {}

    void start() { arm(ConnectionState::Clock::now()); }

    // Called when the connection ends; the socket and state are not touched again.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void arm(ConnectionState::Clock::time_point now) {
        timer_.expires_at(std::min(state_.deadline, now + tick_));
        timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code&) { self->fired(); });
    }

    void fired() {
        if (stopped_) {
            return;
        }
        const auto now = ConnectionState::Clock::now();
        if (!state_.overdue(now)) {
            arm(now);
            return;
        }
        // Closing aborts the pending read or write; the connection's own loop sees it fail
        // and ends.
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    Socket& socket_;
    ConnectionState& state_;
    std::chrono::milliseconds tick_;
    boost::asio::steady_timer timer_;
    bool stopped_ = false;
};

// Reads the body of `length` bytes that the API asked for, after a "100 Continue" when the
// client waits for one. False when it did not arrive in full.
template <class Stream>
boost::asio::awaitable<bool> read_body(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                       std::uint64_t length) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    if (length == 0 || parser.is_done()) {
        co_return true;
    }
    const auto& head = parser.get();
    if (http::token_list(head[http::field::expect]).exists("100-continue")) {
        http::response<http::empty_body> proceed(http::status::continue_, head.version());
        auto [ec, n] = co_await http::async_write(stream, proceed, token);
        (void)n;
        if (ec) {
            co_return false;
        }
    }
    parser.body_limit(length);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
    (void)n;
    co_return !ec;
}

// The rest of a request whose head is in: what the API answers, after reading the body it asked
// for. Nothing when that body did not arrive in full.
template <class Stream>
boost::asio::awaitable<std::optional<Answer>> take_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                           RequestParser& parser, const ApiHandler& api) {
    Decision decision = api.decide(parser.get());
    if (auto* reply = std::get_if<Reply>(&decision)) {
        co_return Answer(std::move(*reply));
    }
    if (auto* work = std::get_if<BlockingWork>(&decision)) {
        co_return Answer(std::move(*work));
    }
    const ReadBody asked = std::get<ReadBody>(decision);
    if (!co_await read_body(stream, buffer, parser, asked.length)) {
        co_return std::nullopt;
    }
    co_return api.decide(asked, parser.get().body());
}

// The reply an answer stands for: its work runs on the blocking pool, never on the connection's
// thread, and a worker that fails is answered as the API says.
inline boost::asio::awaitable<Reply> work_out(Answer answer, BlockingPool& pool) {
    if (auto* reply = std::get_if<Reply>(&answer)) {
        co_return std::move(*reply);
    }
    BlockingWork& work = std::get<BlockingWork>(answer);
    const auto length = work.brief ? BlockingPool::Length::Brief : BlockingPool::Length::MayWait;
    Result<Reply> outcome = co_await run_blocking(pool, std::move(work.run), length);
    if (!outcome) {
        co_return work.failed(outcome.error().message());
    }
    co_return std::move(*outcome);
}

} // namespace detail

// Serves HTTP/1.1 requests on one admitted connection until the client leaves, a reply asks
// for the connection to close, the service drains, or the client overruns a time-out. The
// connection moves every byte: it reads a request's head, asks `api` what to do, reads the body
// the API wants or skips one it does not, runs the API's work on `pool` and writes the reply.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, const ApiHandler& api, BlockingPool& pool,
                                              ConnectionState& state, ConnectionTimeouts timeouts = {}) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using Clock = ConnectionState::Clock;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto& socket = beast::get_lowest_layer(stream);

    state.deadline = Clock::now() + timeouts.request;
    const auto tick = std::min({timeouts.request, timeouts.idle, timeouts.write});
    auto watchdog = std::make_shared<detail::Watchdog<std::remove_reference_t<decltype(socket)>>>(socket, state, tick);
    watchdog->start();

    beast::flat_buffer buffer;
    bool first = true;
    while (!state.stopping) {
        if (!first) {
            state.waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        if (!first && buffer.size() == 0) {
            // The first bytes of the next request end the idle wait; the head then has the
            // request's time.
            state.deadline = Clock::now() + timeouts.idle;
            auto [wait_error, got] = co_await stream.async_read_some(buffer.prepare(detail::FIRST_READ), token);
            if (wait_error || state.stopping) {
                break;
            }
            buffer.commit(got);
            state.deadline = Clock::now() + timeouts.request;
        } else if (!first) {
            // The next request is already (partly) here, pipelined behind the last one.
            state.deadline = Clock::now() + timeouts.request;
        }
        first = false;

        RequestParser parser;
        // The API decides on the body's size from Content-Length before any of it is read.
        parser.body_limit(boost::none);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, token);
        (void)header_bytes;
        if (read_error) {
            break;
        }

        // The body, if the API wants one, has the rest of the request's time.
        std::optional<Answer> answer = co_await detail::take_request(stream, buffer, parser, api);
        if (!answer) {
            if (state.stopping || state.given_up) {
                // The drain, or the room for a newer connection, cut short a request whose
                // body never arrived in full.
                break;
            }
            answer.emplace(ApiHandler::body_read_failed());
        }
        // Everything the API reads of the request is in: from here on the drain lets it
        // finish, and it is no longer given up for a newer connection.
        state.waiting_since.store(ConnectionState::BUSY, std::memory_order_relaxed);
        state.answering = true;
        Reply reply = co_await detail::work_out(std::move(*answer), pool);
        const auto& head = parser.get();
        // A reply built with "connection: close" ends the connection whatever the client asked.
        const bool reply_closes = !reply.keep_alive();
        reply.version(head.version());

        bool keep_alive = head.keep_alive() && !reply_closes && !state.stopping;
        std::optional<std::uint64_t> unread;
        if (keep_alive && !parser.is_done()) {
            auto announced = parser.content_length_remaining();
            if (parser.chunked() || !announced || *announced > detail::SKIPPABLE_BODY) {
                keep_alive = false;
            } else {
                unread = *announced;
            }
        }
        if (reply.keep_alive() != keep_alive) {
            reply.keep_alive(keep_alive);
        }
        if (head.method() == http::verb::head) {
            // A reply to HEAD ends with its header, whatever Content-Length says.
            reply.body().clear();
        }

        state.deadline = Clock::now() + timeouts.write;
        state.writing = true;
        auto [write_error, written] = co_await http::async_write(stream, reply, token);
        (void)written;
        state.writing = false;
        state.answering = false;
        if (write_error || !keep_alive) {
            break;
        }
        if (unread) {
            // The rest of a request the API did not read: until it is in, the connection may
            // be given up like one that waits for a request.
            state.waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            state.deadline = Clock::now() + timeouts.request;
            parser.body_limit(detail::SKIPPABLE_BODY);
            auto [skip_error, skipped] = co_await http::async_read(stream, buffer, parser, token);
            (void)skipped;
            if (skip_error) {
                break;
            }
        }
    }
    watchdog->stop();
    state.waiting_since.store(ConnectionState::BUSY, std::memory_order_relaxed);
    beast::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace vantrel
