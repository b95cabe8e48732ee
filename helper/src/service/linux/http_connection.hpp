#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <optional>

#include "service/hub/routes.hpp"
#include "service/linux/blocking_pool.hpp"
#include "service/linux/run_blocking.hpp"

namespace vantrel {

// What a connection shares with the service's drain. All members are touched only on the
// connection's own executor (a strand), so they need no lock.
struct ConnectionState {
    // Set once the shutdown began: no further request is read.
    bool stopping = false;
    // A complete request is being answered; the drain lets it finish. A request whose body
    // is still on its way is not complete: the drain closes its connection without a reply.
    bool answering = false;
};

namespace detail {

// A body that the route did not read is skipped when it is small and announced, so the next
// request on the connection starts where it should; otherwise the connection closes.
inline constexpr std::uint64_t SKIPPABLE_BODY = 64 * 1024;

// Runs a start or stop on the blocking pool; a worker that fails is answered with a 500.
template <class Params>
boost::asio::awaitable<Reply> run_json_operation(BlockingPool& pool, Reply (*operation)(const Params&), Params params,
                                                 std::string_view failure_prefix) {
    auto work = [operation, params = std::move(params)] { return operation(params); };
    auto outcome = co_await run_blocking(pool, std::move(work));
    if (!outcome) {
        co_return error_response("internalError", std::string(failure_prefix) + outcome.error(), 500);
    }
    co_return std::move(*outcome);
}

template <class Stream>
boost::asio::awaitable<Reply> answer(Stream& stream, boost::beast::flat_buffer& buffer,
                                     boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                                     const RouteTree& routes, BlockingPool& pool, ConnectionState& state) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    const auto& head = parser.get();
    RouteDecision decision = routes.route(head.method(), head.target(), head.base());
    if (decision.reply) {
        state.answering = true;
        co_return std::move(*decision.reply);
    }
    const CoreOperations operations = routes.operations();
    if (decision.endpoint == Endpoint::Ping) {
        state.answering = true;
        auto work = [operations, params = std::move(decision.ping)] { return operations.ping(params); };
        auto outcome = co_await run_blocking(pool, std::move(work));
        if (!outcome) {
            Result<std::string> failure = fail("Helper ping task failed: " + outcome.error());
            co_return ping_response(failure);
        }
        co_return std::move(*outcome);
    }

    if (decision.body_length > 0 && !parser.is_done()) {
        if (http::token_list(head[http::field::expect]).exists("100-continue")) {
            http::response<http::empty_body> proceed(http::status::continue_, head.version());
            auto [ec, n] = co_await http::async_write(stream, proceed, token);
            (void)n;
            if (ec) {
                co_return RouteTree::body_read_failed();
            }
        }
        parser.body_limit(RouteTree::BODY_LIMIT);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, token);
        (void)n;
        if (ec) {
            co_return RouteTree::body_read_failed();
        }
    }
    state.answering = true;
    const std::string& body = parser.get().body();

    if (decision.endpoint == Endpoint::Start) {
        auto params = RouteTree::start_params(body);
        if (!params) {
            co_return RouteTree::bad_json_body();
        }
        co_return co_await run_json_operation(pool, operations.start, std::move(*params), "Core start task failed: ");
    }
    auto params = RouteTree::stop_params(body);
    if (!params) {
        co_return RouteTree::bad_json_body();
    }
    co_return co_await run_json_operation(pool, operations.stop, std::move(*params), "Core stop task failed: ");
}

} // namespace detail

// Serves HTTP/1.1 requests on one admitted connection until the client leaves, a reply asks
// for the connection to close, or the service drains. No time-outs: the client decides.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, const RouteTree& routes, BlockingPool& pool,
                                              ConnectionState& state) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    beast::flat_buffer buffer;
    while (!state.stopping) {
        http::request_parser<http::string_body> parser;
        // The route decides on the body's size from Content-Length before any of it is read.
        parser.body_limit(boost::none);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, token);
        (void)header_bytes;
        if (read_error) {
            break;
        }

        Reply reply = co_await detail::answer(stream, buffer, parser, routes, pool, state);
        if (!state.answering && state.stopping) {
            // The drain cut short a request whose body never arrived in full.
            break;
        }
        state.answering = true;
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

        auto [write_error, written] = co_await http::async_write(stream, reply, token);
        (void)written;
        state.answering = false;
        if (write_error || !keep_alive) {
            break;
        }
        if (unread) {
            parser.body_limit(detail::SKIPPABLE_BODY);
            auto [skip_error, skipped] = co_await http::async_read(stream, buffer, parser, token);
            (void)skipped;
            if (skip_error) {
                break;
            }
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close(ignored);
}

} // namespace vantrel
