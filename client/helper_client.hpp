#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vantrel::client {

// One request to the helper's API.
struct ApiRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string target;
    std::optional<std::string> json_body;
};

struct ApiReply {
    unsigned status = 0;
    std::string content_type;
    // The helper protocol version, on the replies of the ping endpoint.
    std::optional<std::string> protocol;
    std::string body;
};

// How an exchange with the helper went. The helper closes connections of anyone but its owner
// without a word, so "no reply" is a fact about who asks as much as about the helper.
struct ApiExchange {
    enum class Outcome {
        Replied,
        // connect() failed; os_error says why (no socket, refused, no permission).
        ConnectFailed,
        // What listens on the socket is not a root process, so it is not the helper: nothing
        // was sent to it and nothing it says is believed. listener_uid says whose it is.
        ListenerNotRoot,
        // The connection closed before a reply arrived.
        NoReply,
        TimedOut,
        // The reply was not HTTP the client understands.
        BadReply,
    };
    Outcome outcome = Outcome::Replied;
    int os_error = 0;
    std::string detail;
    ApiReply reply;
    // The helper's process ID, from the socket's peer credentials; 0 when not connected.
    pid_t helper_pid = 0;
    // The user ID of the listener, for ListenerNotRoot.
    std::uint32_t listener_uid = 0;
};

inline constexpr std::chrono::seconds API_TIME_LIMIT{30};

// Sends one request on a new connection to the socket at `socket_path` and reads its reply,
// all within `limit`. The listener must be a root process (SO_PEERCRED), or nothing is sent.
// Blocks the calling thread; never throws, prints or touches global state: every failure is an
// outcome.
ApiExchange exchange(const std::string& socket_path, const ApiRequest& request,
                     std::chrono::milliseconds limit = API_TIME_LIMIT);

} // namespace vantrel::client
