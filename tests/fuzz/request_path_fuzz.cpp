// Raw bytes of one or more HTTP/1.1 requests, served by the real connection loop and route
// tree over an in-memory stream, with the Core operations replaced by cheap fakes that name
// themselves. The output must be a sequence of complete, well-formed replies, one per request
// and in order: a reply that keeps the connection open is followed by the answer to the next
// complete request, and nothing is answered that the client did not send as a request. An
// operation runs only for a request it may run for: start and stop once their whole body is in,
// a ping once its head is (its body is not read).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "service/hub/api_handler.hpp"
#include "service/hub/request_decoding.hpp"
#include "service/hub/responses.hpp"
#include "service/hub/routes.hpp"
#include "service/linux/http_connection.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view OPERATION_HEADER = "x-fuzz-operation";

vantrel::Reply fake_ping(const vantrel::PingParams& params) {
    vantrel::Reply reply = vantrel::ping_response(vantrel::Result<std::string>(params.core_sha256));
    return vantrel::with_header(std::move(reply), OPERATION_HEADER, "ping");
}

vantrel::Reply fake_start(const vantrel::StartParams& params) {
    vantrel::Reply reply = vantrel::json_response(vantrel::StartReply{params.session_id, 7}, 200);
    return vantrel::with_header(std::move(reply), OPERATION_HEADER, "start");
}

vantrel::Reply fake_stop(const vantrel::StopParams& params) {
    vantrel::Reply reply = vantrel::json_response(vantrel::StopReply{params.session_id, true, std::nullopt}, 200);
    return vantrel::with_header(std::move(reply), OPERATION_HEADER, "stop");
}

// The in-memory server end with the two calls the connection loop makes on the way out.
class ServerStream {
public:
    using executor_type = beast::test::stream::executor_type;

    explicit ServerStream(beast::test::stream& inner) : inner_(inner) {}

    executor_type get_executor() { return inner_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return inner_.async_write_some(buffers, std::forward<Token>(token));
    }

    void shutdown(asio::socket_base::shutdown_type, beast::error_code&) { shut_down = true; }
    void close(beast::error_code&) {
        closed = true;
        inner_.close();
    }

    bool shut_down = false;
    bool closed = false;

private:
    beast::test::stream& inner_;
};

struct ClientRequest {
    http::verb method;
    std::string target;
    std::string body;
    // The whole body arrived (the header always did).
    bool complete;
};

// The requests in the client's bytes, as a general HTTP parser reads them: every one whose
// head is complete, until the bytes end or stop being HTTP.
std::vector<ClientRequest> client_requests(std::string_view bytes) {
    std::vector<ClientRequest> requests;
    while (!bytes.empty()) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        beast::error_code ec;
        // The head first: it alone decides whether the server answers.
        std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || !parser.is_header_done()) {
            break;
        }
        const auto announced = parser.content_length();
        bool complete = !announced || *announced <= bytes.size() - used;
        // Then the body, when all of it can be there.
        while (complete && !ec && !parser.is_done()) {
            std::size_t more = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            if (more == 0 && !ec) {
                ec = http::error::need_more;
            }
            used += more;
        }
        complete = complete && !ec && parser.is_done();
        const auto& message = parser.get();
        requests.push_back({message.method(), std::string(message.target()), message.body(), complete});
        if (!complete) {
            break;
        }
        bytes.remove_prefix(used);
    }
    return requests;
}

// Splits the server's output into its final replies, skipping interim 100 Continue ones;
// every byte must belong to a complete reply. A reply to HEAD has no body, whatever its
// Content-Length says, as every HTTP client reads it.
std::vector<http::response<http::string_body>> server_replies(std::string_view bytes,
                                                              const std::vector<ClientRequest>& requests) {
    std::vector<http::response<http::string_body>> replies;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.eager(true);
        const bool to_head = replies.size() < requests.size() && requests[replies.size()].method == http::verb::head;
        parser.skip(to_head);
        beast::error_code ec;
        std::size_t used = 0;
        while (!parser.is_done()) {
            std::size_t more = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            FUZZ_CHECK(!ec);
            FUZZ_CHECK(more > 0);
            used += more;
        }
        bytes.remove_prefix(used);
        auto reply = parser.release();
        if (to_head) {
            FUZZ_CHECK(reply.body().empty());
        }
        if (reply.result() == http::status::continue_) {
            FUZZ_CHECK(reply.body().empty());
            continue;
        }
        FUZZ_CHECK(reply.result_int() >= 200 && reply.result_int() < 600);
        FUZZ_CHECK(reply.has_content_length());
        replies.push_back(std::move(reply));
    }
    return replies;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

void check_reply_answers(const http::response<http::string_body>& reply, const ClientRequest& request) {
    const auto content_type = reply[http::field::content_type];
    if (content_type == "application/json" && request.method != http::verb::head) {
        boost::json::error_code ec;
        boost::json::value body = boost::json::parse(reply.body(), ec);
        FUZZ_CHECK(!ec && body.is_object());
    }
    const auto operation = reply[OPERATION_HEADER];
    if (operation.empty()) {
        return;
    }
    const std::string_view path = path_of(request.target);
    if (operation == "ping") {
        // A ping is decided by its head alone and its body is never read, so it may be
        // answered before a body it announced has come; the connection skips that body before
        // the next request, or closes.
        FUZZ_CHECK(request.method == http::verb::get && (path == "/ping" || path == "/ping/"));
        return;
    }
    // Start and stop are decided by their body: only a whole one is answered.
    FUZZ_CHECK(request.complete);
    if (operation == "start") {
        FUZZ_CHECK(request.method == http::verb::post && (path == "/start" || path == "/start/"));
        auto params = vantrel::decode_start_params(request.body);
        FUZZ_CHECK(params);
        FUZZ_CHECK(reply.body() == vantrel::to_json(vantrel::StartReply{params->session_id, 7}));
    } else {
        FUZZ_CHECK(operation == "stop");
        FUZZ_CHECK(request.method == http::verb::post && (path == "/stop" || path == "/stop/"));
        auto params = vantrel::decode_stop_params(request.body);
        FUZZ_CHECK(params);
        FUZZ_CHECK(reply.body() == vantrel::to_json(vantrel::StopReply{params->session_id, true, std::nullopt}));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static vantrel::BlockingPool pool;
    static const vantrel::ApiHandler api{vantrel::CoreOperations{fake_ping, fake_start, fake_stop}};

    // The first byte sets how much one read delivers, so requests also arrive in pieces.
    const std::size_t read_size = data[0] == 0 ? std::size_t(-1) : data[0];
    const std::string_view input = vantrel::fuzz::as_text(data + 1, size - 1);

    asio::io_context io;
    beast::test::stream server(io);
    beast::test::stream client(io);
    server.connect(client);
    server.read_size(read_size);
    server.append(input);
    server.close_remote();
    ServerStream stream(server);
    vantrel::ConnectionState state;
    bool finished = false;
    auto serve = [&]() -> asio::awaitable<void> {
        co_await vantrel::serve_connection(stream, api, pool, state);
        finished = true;
    };
    asio::co_spawn(io, serve(), asio::detached);
    io.run();
    FUZZ_CHECK(finished);
    FUZZ_CHECK(stream.closed);
    FUZZ_CHECK(!state.answering);

    const std::vector<ClientRequest> requests = client_requests(input);
    const auto replies = server_replies(client.str(), requests);
    FUZZ_CHECK(replies.size() <= requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        check_reply_answers(replies[i], requests[i]);
        // Only the last reply may end the connection.
        FUZZ_CHECK(replies[i].keep_alive() || i + 1 == replies.size());
    }
    // The first complete request is answered; so is every complete one after a reply that
    // kept the connection open.
    const std::size_t answerable = [&] {
        std::size_t n = 0;
        while (n < requests.size() && requests[n].complete) {
            ++n;
        }
        return n;
    }();
    if (answerable > 0) {
        FUZZ_CHECK(!replies.empty());
        if (replies.back().keep_alive()) {
            FUZZ_CHECK(replies.size() >= answerable);
        }
    }
    return 0;
}
