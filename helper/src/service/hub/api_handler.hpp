#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/core_operations.hpp"
#include "service/hub/reply.hpp"
#include "service/hub/responses.hpp"
#include "service/hub/routes.hpp"
#include "service/linux/blocking_pool.hpp"
#include "service/linux/run_blocking.hpp"

namespace vantrel {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Answers one API request whose header has been read: the route tree decides on the header,
// the body of a start or stop is read only when the route accepted its size, and the Core
// operations run on the blocking pool, never on the connection's thread. Immutable and shared
// by every connection; it must outlive them.
class ApiHandler {
public:
    ApiHandler(const RouteTree& routes, BlockingPool& pool) : routes_(routes), pool_(pool) {}

    // `complete` is set once the whole request is in, before any work on it starts: from then
    // on the drain lets the request finish. A request whose body is cut short never sets it.
    template <class Stream>
    boost::asio::awaitable<Reply> operator()(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                             bool& complete) const {
        namespace asio = boost::asio;
        namespace http = boost::beast::http;
        constexpr auto token = asio::as_tuple(asio::use_awaitable);

        const auto& head = parser.get();
        RouteDecision decision = routes_.route(head.method(), head.target(), head.base());
        if (decision.reply) {
            complete = true;
            co_return std::move(*decision.reply);
        }
        const CoreOperations& operations = routes_.operations();
        if (decision.endpoint == Endpoint::Ping) {
            complete = true;
            // A ping only looks at the Core's file and the helper's own path.
            auto work = [ping = operations.ping, params = std::move(decision.ping)] { return ping(params); };
            Result<Reply> outcome = co_await run_blocking(pool_, std::move(work), BlockingPool::Length::Brief);
            if (!outcome) {
                const Result<std::string> failure = fail("Helper ping task failed: " + outcome.error().message());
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
        complete = true;
        const std::string& body = parser.get().body();

        if (decision.endpoint == Endpoint::Start) {
            auto params = RouteTree::start_params(body);
            if (!params) {
                co_return RouteTree::bad_json_body();
            }
            co_return co_await run_json_operation(operations.start, std::move(*params), "Core start task failed: ");
        }
        auto params = RouteTree::stop_params(body);
        if (!params) {
            co_return RouteTree::bad_json_body();
        }
        co_return co_await run_json_operation(operations.stop, std::move(*params), "Core stop task failed: ");
    }

private:
    // Runs a start or stop on the blocking pool; a worker that fails is answered with a 500.
    template <class Params>
    boost::asio::awaitable<Reply> run_json_operation(Reply (*operation)(const Params&), Params params,
                                                     std::string_view failure_prefix) const {
        auto work = [operation, params = std::move(params)] { return operation(params); };
        Result<Reply> outcome = co_await run_blocking(pool_, std::move(work));
        if (!outcome) {
            co_return error_response("internalError", std::string(failure_prefix) + outcome.error().message(), 500);
        }
        co_return std::move(*outcome);
    }

    const RouteTree& routes_;
    BlockingPool& pool_;
};

} // namespace vantrel
