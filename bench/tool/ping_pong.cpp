/*
 * Forks a process that answers requests with fixed bytes and does nothing more with a request than
 * find where its head ends. The parent binds and listens on the sockets before it forks, so
 * clients can connect as soon as start_ping_pong returns, even if the child has not reached accept
 * yet. In the child, one thread accepts per socket and starts a serving thread per connection;
 * these share the reply strings that the fork copied and just read them.
 */
#include "ping_pong.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "framing.hpp"

namespace vantrel::bench {

namespace {

std::string os_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// A socket file left at the path would make bind fail with EADDRINUSE, so it is unlinked first.
Expected<UniqueFd> listen_at(const std::string& path) {
    ::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd.valid() || path.size() >= sizeof address.sun_path) {
        return tl::unexpected<std::string>("socket for " + path);
    }
    // The size check above leaves room for the terminating NUL, which the + 1 copies too.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4096) != 0 || ::chmod(path.c_str(), 0666) != 0) {
        return tl::unexpected<std::string>("listen at " + path + ": " + os_text(errno));
    }
    return fd;
}

void serve(UniqueFd connection, const std::string* reply) {
    std::string tail;
    char buffer[16384];
    while (true) {
        ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // One read can hold several request ends, and each gets a full reply before the next read.
        for (std::size_t requests = count_request_ends({buffer, static_cast<std::size_t>(n)}, tail); requests > 0;
             --requests) {
            std::string_view out = *reply;
            while (!out.empty()) {
                // Without MSG_NOSIGNAL, a client that hangs up early would raise SIGPIPE and end
                // the whole process, not just this thread.
                ssize_t sent = ::send(connection.get(), out.data(), out.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
                if (sent <= 0) {
                    return;
                }
                out.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }
}

[[noreturn]] void accept_forever(int listener, const std::string* reply) {
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            ::_exit(1);
        }
        std::thread(serve, UniqueFd(fd), reply).detach();
    }
}

} // namespace

Expected<Child> start_ping_pong(const std::vector<CannedReply>& replies) {
    std::vector<UniqueFd> listeners;
    for (const auto& canned : replies) {
        auto listener = listen_at(canned.socket_path);
        if (!listener) {
            return tl::unexpected<std::string>(listener.error());
        }
        listeners.push_back(std::move(*listener));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        return tl::unexpected<std::string>("fork: " + os_text(errno));
    }
    if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Starts at 1 because the child's first thread serves socket 0 below. That call does not
        // return, which keeps `listeners` and `replies` alive for the detached threads; the list
        // needs at least one entry.
        for (std::size_t i = 1; i < listeners.size(); ++i) {
            std::thread(accept_forever, listeners[i].get(), &replies[i].reply).detach();
        }
        accept_forever(listeners[0].get(), &replies[0].reply);
    }
    return Child(pid);
}

} // namespace vantrel::bench
