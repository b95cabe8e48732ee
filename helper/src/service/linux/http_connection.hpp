#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <optional>

namespace vantrel {

// What a connection shares with the service's drain. All members are touched only on the
// connection's own executor, which one thread runs, so they need no lock.
struct ConnectionState {
    // Set once the shutdown began: no further request is read.
    bool stopping = false;
    // A complete request is being answered; the drain lets it finish. A request whose body
    // is still on its way is not complete: the drain closes its connection without a reply.
    bool answering = false;
};

namespace detail {

// A body that the handler did not read is skipped when it is small and announced, so the next
// request on the connection starts where it should; otherwise the connection closes.
inline constexpr std::uint64_t SKIPPABLE_BODY = 64 * 1024;

} // namespace detail

// Serves HTTP/1.1 requests on one admitted connection until the client leaves, a reply asks
// for the connection to close, or the service drains. No time-outs: the client decides. This
// loop only moves bytes: it reads a request's header and hands it to `handle`, which decides
// on the request, reads its body if it wants it and returns the reply, called as
//     co_await handle(stream, buffer, parser, complete)
// with `complete` to be set once the whole request is in.
template <class Stream, class Handler>
boost::asio::awaitable<void> serve_connection(Stream& stream, const Handler& handle, ConnectionState& state) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    beast::flat_buffer buffer;
    while (!state.stopping) {
        http::request_parser<http::string_body> parser;
        // The handler decides on the body's size from Content-Length before any of it is read.
        parser.body_limit(boost::none);
        auto [read_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, token);
        (void)header_bytes;
        if (read_error) {
            break;
        }

        auto reply = co_await handle(stream, buffer, parser, state.answering);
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
