#include "service/linux/service.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <limits>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unordered_set>

#include "base/lock.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "service/linux/authorized_incoming.hpp"
#include "service/linux/http_connection.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// Connections waiting to be accepted. The backlog is first come, first served, and whether a
// connection is the owner's shows only once it is accepted: a flood of refused connections
// from a group mate keeps it full, and the owner's new connection waits behind all of it. The
// system's largest backlog (4096 here) made that wait 140 ms under a flood; this one keeps it
// to a few milliseconds. The owner's clients never have more than a handful waiting; a
// blocking connect that finds the backlog full waits for room.
constexpr int LISTEN_BACKLOG = 64;
// The most connections served at once, whatever the descriptor limit: the owner's clients
// need a handful.
constexpr std::size_t MOST_CONNECTIONS = 512;
// Connections given up to make room close on their own threads. When those fall this far
// behind the accepting, it waits for them, so the descriptors in use stay bounded.
constexpr std::size_t GIVEN_UP_AT_MOST = 16;
// How long the drain waits for busy connections before it closes them.
constexpr std::chrono::seconds DRAIN_LIMIT{5};
// How long connections closed by force get to leave before the service goes on without them.
constexpr std::chrono::seconds FORCED_CLOSE_LIMIT{1};
// When the last of this many connections at once has closed, the memory they held is handed
// back to the system: the allocator keeps what is freed for reuse, so a burst of connections
// would otherwise leave the service as large as the burst made it.
constexpr std::size_t TRIM_AFTER_CONNECTIONS = 64;

// Half the descriptor limit, so a full house of connections leaves descriptors for accepting,
// for the Core and for the runtime.
std::size_t connection_cap() {
    const Result<rlim_t> limit = sys::open_files_limit();
    if (!limit || *limit == RLIM_INFINITY) {
        return MOST_CONNECTIONS;
    }
    return static_cast<std::size_t>(std::clamp<rlim_t>(*limit / 2, 1, MOST_CONNECTIONS));
}

struct Connection {
    explicit Connection(AuthorizedIncoming::Socket s) : socket(std::move(s)) {}
    AuthorizedIncoming::Socket socket;
    ConnectionState state;
    // Told to close to make room for a newer one, and not yet found busy by its own thread.
    // Set under the registry's mutex; cleared on the connection's thread.
    std::atomic<bool> giving_up = false;
};

// Ends a connection that waits for a request: its loop sees the read fail and closes it.
void close_waiting(Connection& connection) {
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
    connection.socket.shutdown(stream_protocol::socket::shutdown_receive, ignored);
}

// The open connections, so the drain can reach them and knows when the last one closed, and so
// the service can keep their number under its cap.
class ConnectionRegistry {
public:
    ConnectionRegistry(asio::any_io_executor main, std::size_t cap)
        : main_(std::move(main)), cap_(cap), drained_(std::make_shared<asio::steady_timer>(main_)), room_(main_) {
        drained_->expires_at(asio::steady_timer::time_point::max());
    }

    // Waits while the connections given up to make room have not closed yet, or until the
    // shutdown begins: the drain must never wait for connections that the drain alone ends.
    // Runs on the main context, between accepts; the shutdown signal is still read meanwhile.
    asio::awaitable<void> wait_for_room(const bool& shutting_down) {
        while (overfull() && !shutting_down) {
            room_.expires_after(std::chrono::milliseconds(1));
            auto [ec] = co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
    }

    void add(const std::shared_ptr<Connection>& connection) {
        auto lock = lock_surviving_poison(mutex_);
        open_.insert(connection);
        most_open_ = std::max(most_open_, open_.size());
    }

    void remove(const std::shared_ptr<Connection>& connection) {
        auto lock = lock_surviving_poison(mutex_);
        open_.erase(connection);
        if (draining_ && open_.empty()) {
            // The wake-up owns the timer: the registry may be gone by the time it runs.
            asio::post(main_, [drained = drained_] { drained->cancel(); });
        }
        if (open_.empty() && most_open_ >= TRIM_AFTER_CONNECTIONS) {
            most_open_ = 0;
            // On the main thread, which only accepts: no connection waits while the allocator
            // walks its memory.
            asio::post(main_, [] { (void)::malloc_trim(0); });
        }
    }

    // Makes room for one more connection when the cap is reached, by closing the one that has
    // waited longest for a request. An idle kept-alive connection is no loss to its client,
    // which opens a new one for its next request; refusing the newcomer instead would let a
    // runaway client that holds the cap in idle connections lock every later one out. False
    // when every connection is in the middle of a request: the newcomer is then refused.
    bool make_room() {
        auto lock = lock_surviving_poison(mutex_);
        if (open_.size() < cap_) {
            return true;
        }
        std::shared_ptr<Connection> longest;
        std::int64_t since = std::numeric_limits<std::int64_t>::max();
        for (const auto& connection : open_) {
            const std::int64_t waiting = connection->state.waiting_since.load(std::memory_order_relaxed);
            if (!connection->giving_up.load(std::memory_order_relaxed) && waiting != ConnectionState::BUSY &&
                waiting < since) {
                longest = connection;
                since = waiting;
            }
        }
        if (!longest) {
            return false;
        }
        longest->giving_up.store(true, std::memory_order_relaxed);
        // A complete request may have come in meanwhile; then the connection stays, the cap is
        // passed by one until a connection closes, and it may be given up again later. Had it
        // stayed marked, every such escape would have raised the count above the cap for as long
        // as its client kept it busy, until the accepting waited for room for good.
        asio::post(longest->socket.get_executor(), [longest] {
            if (longest->state.waiting_since.load(std::memory_order_relaxed) != ConnectionState::BUSY) {
                longest->state.given_up = true;
                close_waiting(*longest);
            } else {
                longest->giving_up.store(false, std::memory_order_relaxed);
            }
        });
        return true;
    }

    // Tells every connection to finish: idle ones close now, busy ones after their reply. Those
    // still open after DRAIN_LIMIT (a client that does not read its replies, a request whose
    // work goes on) are closed by force, and the drain ends without waiting for their work.
    // Runs on the main context, as does the wait for the last connection.
    asio::awaitable<void> drain() {
        for_each_open([](const std::shared_ptr<Connection>& connection) {
            connection->state.stopping = true;
            if (!connection->state.answering) {
                close_waiting(*connection);
            }
        });
        if (co_await wait_until_empty(DRAIN_LIMIT)) {
            co_return;
        }
        for_each_open([](const std::shared_ptr<Connection>& connection) {
            boost::system::error_code ignored;
            connection->socket.cancel(ignored);
            connection->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
        });
        if (!co_await wait_until_empty(FORCED_CLOSE_LIMIT)) {
            // Each connection left is owned by its own task from here on, which ends once its
            // work returns.
            auto lock = lock_surviving_poison(mutex_);
            open_.clear();
        }
    }

private:
    // Runs `action` on each open connection's own executor.
    template <class Action>
    void for_each_open(Action action) {
        auto lock = lock_surviving_poison(mutex_);
        draining_ = true;
        for (const auto& connection : open_) {
            asio::post(connection->socket.get_executor(), [connection, action] { action(connection); });
        }
    }

    asio::awaitable<bool> wait_until_empty(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        drained_->expires_at(deadline);
        while (!empty() && std::chrono::steady_clock::now() < deadline) {
            auto [ec] = co_await drained_->async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        co_return empty();
    }

    bool empty() {
        auto lock = lock_surviving_poison(mutex_);
        return open_.empty();
    }

    bool overfull() {
        auto lock = lock_surviving_poison(mutex_);
        return open_.size() >= cap_ + GIVEN_UP_AT_MOST;
    }

    asio::any_io_executor main_;
    std::size_t cap_;
    std::shared_ptr<asio::steady_timer> drained_;
    asio::steady_timer room_;
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<Connection>> open_;
    // The most connections open at once since the memory was last handed back.
    std::size_t most_open_ = 0;
    bool draining_ = false;
};

// What the connections share with the service; each connection's task holds it, so none of it
// is gone while a task that the drain gave up on still runs.
struct Serving {
    Serving(ApiHandler handler, Runtime& runtime, asio::any_io_executor main)
        : api(std::move(handler)), pool(runtime.blocking()), registry(std::move(main), connection_cap()) {}
    const ApiHandler api;
    BlockingPool& pool;
    ConnectionRegistry registry;
};

// The connection leaves the registry however its task ends, or the drain would wait for it forever.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, std::shared_ptr<Serving> serving) {
    try {
        co_await serve_connection(connection->socket, serving->api, serving->pool, connection->state);
    } catch (...) {
        log_unexpected_exception("while serving a connection", std::current_exception());
        boost::system::error_code ignored;
        connection->socket.close(ignored);
    }
    serving->registry.remove(connection);
}

// A failed call of the runtime's as a failure of `action`.
Status checked(const boost::system::error_code& ec, const std::string& action) {
    if (ec) {
        return fail(ErrorChain(action, {os_error_text(ec.value())}));
    }
    return {};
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
    TRY(checked(ec, "listen for SIGTERM"));
    (void)fd.release();
    // The descriptor is non-blocking already. Said here, where a failure is a start-up error,
    // the wait for a signal never has to switch the mode itself: a failure there would leave
    // the service deaf to SIGTERM.
    signals.native_non_blocking(true, ec);
    TRY(checked(ec, "listen for SIGTERM"));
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
    TRY_CONTEXT(sys::listen(fd.get(), LISTEN_BACKLOG), "bind " + path);
    return fd;
}

// The socket the owner's clients connect to, in place of whatever was at `path`, registered
// with the main reactor.
Result<stream_protocol::acceptor> open_listener(const asio::any_io_executor& main, const std::string& path) {
    TRY(remove_stale_socket(path));
    UniqueFd fd = TRY(bind_listener(path));
    stream_protocol::acceptor listener(main);
    boost::system::error_code ec;
    listener.assign(stream_protocol(), fd.get(), ec);
    TRY(checked(ec, "bind " + path));
    (void)fd.release();
    // As for the signals: the waits for a connection must not have to switch the mode.
    listener.native_non_blocking(true, ec);
    TRY(checked(ec, "bind " + path));
    return listener;
}

Result<std::shared_ptr<Serving>> start_serving(ApiHandler api, Runtime& runtime, const asio::any_io_executor& main) {
    try {
        return std::make_shared<Serving>(std::move(api), runtime, main);
    } catch (...) {
        return fail(ErrorChain("start the service", {exception_text(std::current_exception())}));
    }
}

} // namespace

asio::awaitable<Status> run_service(Runtime& runtime, HelperOwner owner, ApiHandler api,
                                    void (*release_on_shutdown)()) {
    const std::string path(SOCKET_PATH);
    auto main = co_await asio::this_coro::executor;

    // Signals are listened for before the socket exists, so one that arrives during
    // start-up is not lost: serving then ends at once.
    asio::posix::stream_descriptor signals = CO_TRY(listen_for_shutdown(main));
    stream_protocol::acceptor listener = CO_TRY(open_listener(main, path));
    std::shared_ptr<Serving> serving = CO_TRY(start_serving(std::move(api), runtime, main));
    AuthorizedIncoming incoming(std::move(listener), owner);
    bool shutting_down = false;
    auto on_signal = [&incoming, &shutting_down](const boost::system::error_code& error) {
        if (!error) {
            shutting_down = true;
            incoming.close();
        }
    };
    signals.async_wait(asio::posix::stream_descriptor::wait_read, on_signal);

    while (true) {
        std::optional<AuthorizedIncoming::Socket> socket = co_await incoming.next(runtime.next_worker());
        if (!socket) {
            break;
        }
        co_await serving->registry.wait_for_room(shutting_down);
        if (shutting_down) {
            break;
        }
        std::shared_ptr<Connection> connection;
        try {
            if (!serving->registry.make_room()) {
                continue;
            }
            connection = std::make_shared<Connection>(std::move(*socket));
            serving->registry.add(connection);
            auto task = run_connection(connection, serving);
            asio::co_spawn(connection->socket.get_executor(), std::move(task), asio::detached);
        } catch (...) {
            const std::string error = exception_text(std::current_exception());
            if (connection) {
                serving->registry.remove(connection);
                boost::system::error_code ignored;
                connection->socket.close(ignored);
            }
            incoming.accept_failed(error);
        }
    }

    co_await serving->registry.drain();
    release_on_shutdown();
    co_return Status{};
}

} // namespace vantrel
