/*
 * Accepts connections on a local listening socket and hands them out one at a time as sockets on a
 * worker's context, once the peer's user ID matches the owner's. After a refusal, a failure or a
 * wait the loop returns to its top, where a close is noticed. A failure sets a time that the next
 * pass waits out; that time and the batch count live in the object and carry over between calls.
 */
#include "service/linux/authorized_incoming.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/socket.h>

#include "base/system.hpp"
#include "base/system_error.hpp"
#include "service/hub/logs.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

namespace asio = boost::asio;
using asio::local::stream_protocol;

bool peer_has_uid(int fd, std::uint32_t uid) {
    const Result<ucred> credentials = sys::peer_credentials(fd);
    // A failed lookup counts as a mismatch, so the peer is refused.
    return credentials && credentials->uid == uid;
}

AuthorizedIncoming::AuthorizedIncoming(stream_protocol::acceptor listener, HelperOwner owner)
    : listener_(std::move(listener)), owner_(owner), backoff_(listener_.get_executor()) {}

void AuthorizedIncoming::close() {
    // Set first, so that a wait ended by the calls below finds it when next() resumes.
    closed_ = true;
    boost::system::error_code ignored;
    listener_.close(ignored);
    backoff_.cancel();
}

void AuthorizedIncoming::accept_failed(const std::string& error) {
    log_message("Helper could not accept a connection: " + error, LogPriority::Error);
    backoff_until_ = std::chrono::steady_clock::now() + ACCEPT_BACKOFF;
}

asio::awaitable<std::optional<AuthorizedIncoming::Socket>> AuthorizedIncoming::next(asio::io_context& worker) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    while (!closed_) {
        if (backoff_until_) {
            backoff_.expires_at(*backoff_until_);
            auto [ec] = co_await backoff_.async_wait(token);
            if (closed_) {
                break;
            }
            if (ec && ec != asio::error::operation_aborted) {
                continue;
            }
            // The end of the pause can move during the wait: a failure at 0 s sets it to 1 s, and
            // another reported at 0.4 s moves it to 1.4 s. The timer still fires at 1 s, and the
            // loop then waits out the rest.
            if (std::chrono::steady_clock::now() < *backoff_until_) {
                continue;
            }
            backoff_until_.reset();
        }

        // Refused peers count too. Passes 1 to 16 go on to accept; the 17th resets the count and
        // gives way instead.
        if (++accepted_in_batch_ > ACCEPT_BATCH) {
            accepted_in_batch_ = 0;
            // Behind everything that is ready on the main context, the reactor's look at the
            // signal descriptor included.
            co_await asio::post(listener_.get_executor(), asio::use_awaitable);
            continue;
        }
        Result<UniqueFd> accepted = sys::accept(listener_.native_handle(), SOCK_NONBLOCK);
        if (!accepted) {
            const int error = accepted.error().os_error().value_or(0);
            if (error == EAGAIN || error == EWOULDBLOCK) {
                accepted_in_batch_ = 0;
                // The result can be ignored: a close shows in the loop's condition, and any other
                // trouble in the next accept.
                auto [ec] = co_await listener_.async_wait(stream_protocol::acceptor::wait_read, token);
                (void)ec;
                continue;
            }
            accept_failed(accepted.error().message());
            continue;
        }
        UniqueFd connection = std::move(*accepted);

        if (!peer_has_uid(connection.get(), owner_.uid)) {
            continue;
        }

        // Registering with the worker's reactor can fail, and making the socket object can
        // throw; either way the connection closes and accepting pauses.
        std::optional<Socket> socket;
        std::string failure;
        try {
            socket.emplace(worker);
            boost::system::error_code ec;
            socket->assign(stream_protocol(), connection.get(), ec);
            // The descriptor now belongs to the socket, so the other owner must let go or it would
            // be closed twice. If the assignment failed, `connection` still owns it and closes it.
            if (!ec) {
                (void)connection.release();
                // Accepted non-blocking already; saying so here keeps the first read from
                // switching the mode itself, where a failure would end the connection unlogged.
                socket->native_non_blocking(true, ec);
            }
            if (ec) {
                failure = os_error_text(ec.value());
            }
        } catch (...) {
            failure = exception_text(std::current_exception());
        }
        if (!failure.empty()) {
            socket.reset();
            accept_failed(failure);
            continue;
        }
        co_return socket;
    }
    co_return std::nullopt;
}

} // namespace vantrel
