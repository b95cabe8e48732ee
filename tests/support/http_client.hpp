#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "http_request.hpp"

namespace vantrel::testing {

struct HttpReply {
    unsigned status = 0;
    // Header names exactly as they came over the wire, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = false;

    // The first header whose name matches exactly (case-sensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// A blocking HTTP/1.1 client on one connected descriptor, for tests.
class HttpClient {
public:
    explicit HttpClient(UniqueFd fd);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends raw bytes as they are.
    bool send(std::string_view raw);
    // Reads one reply; nothing when the connection ended or the reply was malformed.
    std::optional<HttpReply> read();
    std::optional<HttpReply> request(std::string_view raw) { return send(raw) ? read() : std::nullopt; }
    // True when the server closed the connection (a read sees end of stream) within a few seconds.
    bool closed_by_peer();

    int fd() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vantrel::testing
