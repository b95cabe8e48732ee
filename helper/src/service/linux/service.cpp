#include "service/linux/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unordered_set>

#include "base/lock.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "service/hub/api_handler.hpp"
#include "service/hub/core_operations.hpp"
#include "service/linux/authorized_incoming.hpp"
#include "service/linux/http_connection.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

struct Connection {
    explicit Connection(AuthorizedIncoming::Socket s) : socket(std::move(s)) {}
    AuthorizedIncoming::Socket socket;
    ConnectionState state;
};

// The open connections, so the drain can reach them and knows when the last one closed.
class ConnectionRegistry {
public:
    explicit ConnectionRegistry(asio::any_io_executor main)
        : main_(std::move(main)), drained_(std::make_shared<asio::steady_timer>(main_)) {
        drained_->expires_at(asio::steady_timer::time_point::max());
    }

    void add(const std::shared_ptr<Connection>& connection) {
        auto lock = lock_surviving_poison(mutex_);
        open_.insert(connection);
    }

    void remove(const std::shared_ptr<Connection>& connection) {
        auto lock = lock_surviving_poison(mutex_);
        open_.erase(connection);
        if (draining_ && open_.empty()) {
            // The wake-up owns the timer: the registry may be gone by the time it runs.
            asio::post(main_, [drained = drained_] { drained->cancel(); });
        }
    }

    // Tells every connection to finish: idle ones close now, busy ones after their reply.
    // Runs on the main context, as does the wait for the last connection.
    asio::awaitable<void> drain() {
        {
            auto lock = lock_surviving_poison(mutex_);
            draining_ = true;
            for (const auto& connection : open_) {
                auto finish = [connection] {
                    connection->state.stopping = true;
                    if (!connection->state.answering) {
                        boost::system::error_code ignored;
                        connection->socket.cancel(ignored);
                        connection->socket.shutdown(stream_protocol::socket::shutdown_receive, ignored);
                    }
                };
                asio::post(connection->socket.get_executor(), std::move(finish));
            }
        }
        while (!empty()) {
            auto [ec] = co_await drained_->async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
    }

private:
    bool empty() {
        auto lock = lock_surviving_poison(mutex_);
        return open_.empty();
    }

    asio::any_io_executor main_;
    std::shared_ptr<asio::steady_timer> drained_;
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Connection>> open_;
    bool draining_ = false;
};

// The connection leaves the registry however its task ends, or the drain would wait for it forever.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, const ApiHandler& handler,
                                     ConnectionRegistry& registry) {
    try {
        co_await serve_connection(connection->socket, handler, connection->state);
    } catch (...) {
        log_unexpected_exception("while serving a connection", std::current_exception());
        boost::system::error_code ignored;
        connection->socket.close(ignored);
    }
    registry.remove(connection);
}

// SIGTERM and SIGINT arrive on a signalfd registered with the main reactor. Runtime::create
// blocked them in every thread, so from here on they are only ever read, never acted on by
// their default action: a repeated signal during the drain stays pending and does nothing.
// One that came before this point is pending too and is read at once.
Result<asio::posix::stream_descriptor> listen_for_shutdown(const asio::any_io_executor& main) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    UniqueFd fd = TRY_CONTEXT(sys::signalfd(term, SFD_NONBLOCK), "listen for SIGTERM");
    asio::posix::stream_descriptor signals(main);
    boost::system::error_code ec;
    signals.assign(fd.get(), ec);
    if (ec) {
        return fail(ErrorChain("listen for SIGTERM", {os_error_text(ec.value())}));
    }
    (void)fd.release();
    // The descriptor is non-blocking already. Said here, where a failure is a start-up error,
    // the wait for a signal never has to switch the mode itself: a failure there would leave
    // the service deaf to SIGTERM.
    signals.native_non_blocking(true, ec);
    if (ec) {
        return fail(ErrorChain("listen for SIGTERM", {os_error_text(ec.value())}));
    }
    const sigset_t both = shutdown_signal_set();
    TRY_CONTEXT(sys::change_signalfd(signals.native_handle(), both), "listen for SIGINT");
    return signals;
}

// Removes whatever a path lookup finds at the socket path; a failed lookup is not an error.
Status remove_stale_socket(const std::string& path) {
    if (!sys::stat(path)) {
        return {};
    }
    if (Status removed = sys::unlink(path); !removed) {
        return fail(std::move(removed).error().context("remove stale " + path));
    }
    return {};
}

Result<UniqueFd> bind_listener(const std::string& path) {
    UniqueFd fd = TRY_CONTEXT(sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK), "bind " + path);
    TRY_CONTEXT(sys::bind(fd.get(), path), "bind " + path);
    // The file has its final mode before the socket listens, so no connection is ever accepted
    // while it still has the mode bind gave it.
    if (Status secured = sys::chmod(path, 0660); !secured) {
        return fail(std::move(secured).error().context("secure " + path));
    }
    TRY_CONTEXT(sys::listen(fd.get(), -1), "bind " + path);
    return fd;
}

} // namespace

asio::awaitable<Status> run_service(Runtime& runtime, HelperOwner owner) {
    const std::string path(SOCKET_PATH);
    auto main = co_await asio::this_coro::executor;

    // Signals are listened for before the socket exists, so one that arrives during
    // start-up is not lost: serving then ends at once.
    Result<asio::posix::stream_descriptor> listening = listen_for_shutdown(main);
    if (!listening) {
        co_return fail(std::move(listening).error());
    }
    asio::posix::stream_descriptor signals = std::move(*listening);
    boost::system::error_code ec;

    if (Status removed = remove_stale_socket(path); !removed) {
        co_return removed;
    }
    Result<UniqueFd> listener_fd = bind_listener(path);
    if (!listener_fd) {
        co_return fail(std::move(listener_fd).error());
    }
    stream_protocol::acceptor listener(main);
    listener.assign(stream_protocol(), listener_fd->get(), ec);
    if (ec) {
        co_return fail(ErrorChain("bind " + path, {os_error_text(ec.value())}));
    }
    (void)listener_fd->release();
    // As for the signals: the waits for a connection must not have to switch the mode.
    listener.native_non_blocking(true, ec);
    if (ec) {
        co_return fail(ErrorChain("bind " + path, {os_error_text(ec.value())}));
    }

    const RouteTree tree(core_operations());
    const ApiHandler handler(tree, runtime.blocking());
    ConnectionRegistry registry(main);
    AuthorizedIncoming incoming(std::move(listener), owner);
    auto on_signal = [&incoming](const boost::system::error_code& error) {
        if (!error) {
            incoming.close();
        }
    };
    signals.async_wait(asio::posix::stream_descriptor::wait_read, on_signal);

    while (true) {
        std::optional<AuthorizedIncoming::Socket> socket = co_await incoming.next(runtime.next_worker());
        if (!socket) {
            break;
        }
        std::shared_ptr<Connection> connection;
        try {
            connection = std::make_shared<Connection>(std::move(*socket));
            registry.add(connection);
            auto task = run_connection(connection, handler, registry);
            asio::co_spawn(connection->socket.get_executor(), std::move(task), asio::detached);
        } catch (...) {
            const std::string error = exception_text(std::current_exception());
            if (connection) {
                registry.remove(connection);
                boost::system::error_code ignored;
                connection->socket.close(ignored);
            }
            incoming.accept_failed(error);
        }
    }

    co_await registry.drain();
    release_core_on_shutdown();
    co_return Status{};
}

} // namespace vantrel
