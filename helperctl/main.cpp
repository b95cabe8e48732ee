// vantrel-helperctl: a small command-line client of the helper's API on its Unix socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/core_digest.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

constexpr const char* DEFAULT_SOCKET = "/run/vantrel/helper.sock";

int usage() {
    std::fputs("usage: vantrel-helperctl [--socket PATH] COMMAND\n"
               "commands:\n"
               "  ping [DIGEST]           check the helper accepts the Core digest (default: this build's)\n"
               "  start ADDRESS SESSION   start the Core for a session with its control-socket address\n"
               "  stop SESSION            stop the Core of a session\n"
               "  logs                    print the helper's recent log lines\n",
               stderr);
    return 2;
}

struct Request {
    http::verb method = http::verb::get;
    std::string target;
    std::optional<std::string> body;
};

std::optional<Request> build_request(const std::vector<std::string>& args) {
    if (args.empty()) {
        return std::nullopt;
    }
    const std::string& command = args[0];
    if (command == "ping" && args.size() <= 2) {
        std::string digest = args.size() == 2 ? args[1] : std::string(vantrel::expected_core_sha256());
        return Request{http::verb::get, "/ping?coreSha256=" + digest, std::nullopt};
    }
    if (command == "start" && args.size() == 3) {
        json::object body{{"address", args[1]}, {"sessionId", args[2]}};
        return Request{http::verb::post, "/start", json::serialize(body)};
    }
    if (command == "stop" && args.size() == 2) {
        json::object body{{"sessionId", args[1]}};
        return Request{http::verb::post, "/stop", json::serialize(body)};
    }
    if (command == "logs" && args.size() == 1) {
        return Request{http::verb::get, "/logs", std::nullopt};
    }
    return std::nullopt;
}

// "{code}: {message}" for a JSON error body, the body itself otherwise.
std::string describe_failure(const std::string& body) {
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (!ec && parsed.is_object()) {
        const auto& object = parsed.as_object();
        const auto* code = object.if_contains("code");
        const auto* message = object.if_contains("message");
        if (code && message && code->is_string() && message->is_string()) {
            return std::string(code->as_string()) + ": " + std::string(message->as_string());
        }
    }
    return body;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket_path = DEFAULT_SOCKET;
    if (args.size() >= 2 && args[0] == "--socket") {
        socket_path = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    auto request = build_request(args);
    if (!request) {
        return usage();
    }

    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    boost::system::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(socket_path), ec);
    if (ec) {
        std::fprintf(stderr, "vantrel-helperctl: cannot reach the helper at %s: %s\n", socket_path.c_str(),
                     ec.message().c_str());
        return 1;
    }

    http::request<http::string_body> message(request->method, request->target, 11);
    message.set(http::field::host, "localhost");
    if (request->body) {
        message.set(http::field::content_type, "application/json");
        message.body() = *request->body;
    }
    message.prepare_payload();
    http::write(socket, message, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    if (!ec) {
        http::read(socket, buffer, reply, ec);
    }
    if (ec) {
        // The helper closes connections it does not admit without a word.
        std::fprintf(stderr, "vantrel-helperctl: no reply from the helper (%s); is this the user it was installed for?\n",
                     ec.message().c_str());
        return 1;
    }

    const unsigned status = reply.result_int();
    if (status >= 200 && status < 300) {
        std::string body = reply.body();
        if (!body.empty() && body.back() != '\n') {
            body += '\n';
        }
        std::fputs(body.c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "vantrel-helperctl: %u %s\n", status, describe_failure(reply.body()).c_str());
    return 1;
}
