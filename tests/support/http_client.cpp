/*
 * Sends raw request bytes over a Unix stream socket and parses the replies with Beast, blocking
 * throughout. The socket and its read buffer live together in State, because bytes read past one
 * reply must still be there for the next read().
 */
#include "http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <poll.h>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct HttpClient::State {
    asio::io_context io;
    // Declared after io because the socket refers to it and must be destroyed first.
    asio::local::stream_protocol::socket socket{io};
    boost::beast::flat_buffer buffer;
};

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient(UniqueFd fd) : state_(std::make_unique<State>()) {
    boost::system::error_code ec;
    int raw = fd.release();
    // release() has given up ownership; if the socket does not take the descriptor, close_it below
    // closes it.
    state_->socket.assign(asio::local::stream_protocol(), raw, ec);
    if (ec) {
        UniqueFd close_it(raw);
    }
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

int HttpClient::fd() const { return state_->socket.native_handle(); }

bool HttpClient::send(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(state_->socket, asio::buffer(raw.data(), raw.size()), ec);
    return !ec;
}

std::optional<HttpReply> HttpClient::read() {
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit and allows 1 << 20 = 1048576 bytes of header, so large
    // replies still parse.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    http::read(state_->socket, state_->buffer, parser, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto& message = parser.get();
    HttpReply reply;
    reply.status = message.result_int();
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = message.body();
    reply.keep_alive = message.keep_alive();
    return reply;
}

bool HttpClient::closed_by_peer() {
    // Buffered bytes are data not yet consumed by read(), so the answer is false without asking
    // the socket.
    if (state_->buffer.size() > 0) {
        return false;
    }
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        return false;
    }
    char byte;
    // Peeking leaves a waiting byte for read(). A reset counts as closed too, since a peer may
    // close with our data unread.
    ssize_t n = ::recv(fd(), &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

} // namespace vantrel::testing
