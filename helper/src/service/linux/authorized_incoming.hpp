#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

// The stream of connections the HTTP server serves: it accepts on the listening socket and
// lets through only peers running under the owner's user ID. Everyone else is closed
// before a byte is read, silently. A failing accept is logged and pauses accepting for a
// second instead of ending the server. Accepting goes in bounded batches, each followed by a
// turn of the main context, so no flood of connections can hold up the shutdown signal.
class AuthorizedIncoming {
public:
    using Socket = boost::asio::local::stream_protocol::socket;

    static constexpr std::chrono::seconds ACCEPT_BACKOFF{1};
    // Accepts in a row before the stream lets the main context's other work run: a flood of
    // refused connections keeps the backlog full, and accepting until it is empty would then
    // never let the shutdown signal be read.
    static constexpr unsigned ACCEPT_BATCH = 16;

    // `listener` is a listening socket; its executor drives the accepting.
    AuthorizedIncoming(boost::asio::local::stream_protocol::acceptor listener, HelperOwner owner);

    // The next admitted connection, on `worker`, whose one thread is all the serialisation a
    // connection needs. Completes with nothing only once the stream has been closed.
    boost::asio::awaitable<std::optional<Socket>> next(boost::asio::io_context& worker);

    // Logs "Helper could not accept a connection: {error}" and pauses accepting for a second.
    // Also for a connection that was admitted but could not be handed to its worker.
    void accept_failed(const std::string& error);

    // Stops accepting at once: closes the listening socket and cuts a running pause short.
    void close();

private:
    boost::asio::local::stream_protocol::acceptor listener_;
    HelperOwner owner_;
    boost::asio::steady_timer backoff_;
    std::optional<std::chrono::steady_clock::time_point> backoff_until_;
    unsigned accepted_in_batch_ = 0;
    bool closed_ = false;
};

// True when the peer of `fd` runs under `uid`, by the kernel's record of 12 bytes.
bool peer_has_uid(int fd, std::uint32_t uid);

} // namespace vantrel
