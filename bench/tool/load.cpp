#include "load.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "base/unique_fd.hpp"
#include "framing.hpp"

namespace vantrel::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

tl::expected<void, std::string> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        return tl::unexpected<std::string>("send: " + os_text(errno));
    }
    return {};
}

double percentile(std::vector<std::uint32_t>& sorted_ns, double fraction) {
    if (sorted_ns.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted_ns.size() - 1) + 0.5);
    return static_cast<double>(sorted_ns[index]) / 1000.0;
}

struct Connection {
    UniqueFd fd;
    std::string in;
    Clock::time_point sent_at;
};

} // namespace

tl::expected<int, std::string> connect_unix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return tl::unexpected<std::string>("socket: " + os_text(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return tl::unexpected<std::string>("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return tl::unexpected<std::string>("connect " + path + ": " + os_text(errno));
    }
    return fd.release();
}

tl::expected<std::string, std::string> exchange(int fd, const std::string& request) {
    if (auto sent = send_all(fd, request); !sent) {
        return tl::unexpected<std::string>(sent.error());
    }
    std::string in;
    std::array<char, 16384> buffer;
    while (true) {
        auto framed = frame_response(in);
        if (!framed) {
            return tl::unexpected<std::string>(framed.error());
        }
        if (*framed) {
            return in.substr(0, (*framed)->size);
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return tl::unexpected<std::string>("the connection ended before a complete reply");
        }
        in.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

tl::expected<std::string, std::string> fetch_once(const std::string& path, const std::string& request) {
    auto connected = connect_unix(path);
    if (!connected) {
        return tl::unexpected<std::string>(connected.error());
    }
    UniqueFd fd(*connected);
    return exchange(fd.get(), request);
}

tl::expected<LoadResult, std::string> run_load(const LoadPlan& plan) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) {
        return tl::unexpected<std::string>("epoll_create1: " + os_text(errno));
    }
    std::vector<Connection> connections(plan.connections);

    auto open = [&](std::size_t index) -> tl::expected<void, std::string> {
        Connection& c = connections[index];
        c.fd.reset();
        c.in.clear();
        auto connected = connect_unix(plan.socket_path);
        if (!connected) {
            return tl::unexpected<std::string>(connected.error());
        }
        c.fd.reset(*connected);
        int flags = ::fcntl(c.fd.get(), F_GETFL);
        (void)::fcntl(c.fd.get(), F_SETFL, flags | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, c.fd.get(), &event) != 0) {
            return tl::unexpected<std::string>("epoll_ctl: " + os_text(errno));
        }
        return {};
    };
    auto send_request = [&](std::size_t index) -> tl::expected<void, std::string> {
        Connection& c = connections[index];
        c.sent_at = Clock::now();
        return send_all(c.fd.get(), plan.request);
    };

    std::vector<std::uint32_t> latencies;
    latencies.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(plan.max_requests, 4'000'000)));
    LoadResult result;

    const auto begin = Clock::now();
    const auto measure_from = begin + plan.warmup;
    const auto measure_until = measure_from + plan.duration;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (auto opened = open(i); !opened) {
            return tl::unexpected<std::string>(opened.error());
        }
        if (auto sent = send_request(i); !sent) {
            return tl::unexpected<std::string>(sent.error());
        }
    }

    std::array<epoll_event, 128> events;
    std::array<char, 65536> buffer;
    auto last_reply = measure_from;
    bool done = false;
    while (!done) {
        int ready = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 200);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected<std::string>("epoll_wait: " + os_text(errno));
        }
        for (int e = 0; e < ready && !done; ++e) {
            const std::size_t index = events[static_cast<std::size_t>(e)].data.u64;
            Connection& c = connections[index];
            bool closed = false;
            while (true) {
                ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    c.in.append(buffer.data(), static_cast<std::size_t>(n));
                    if (static_cast<std::size_t>(n) < buffer.size()) {
                        break;
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                closed = true;
                break;
            }
            while (true) {
                auto framed = frame_response(c.in);
                if (!framed) {
                    return tl::unexpected<std::string>(framed.error());
                }
                if (!*framed) {
                    break;
                }
                const FramedResponse& reply = **framed;
                const auto now = Clock::now();
                if (reply.status != plan.expect_status || reply.size - reply.body_offset != plan.expect_body) {
                    return tl::unexpected<std::string>("unexpected reply: status " + std::to_string(reply.status) + ", body of " +
                                          std::to_string(reply.size - reply.body_offset) + " bytes (expected " +
                                          std::to_string(plan.expect_status) + ", " + std::to_string(plan.expect_body) +
                                          ")");
                }
                ++result.all_replies;
                if (now >= measure_from && now < measure_until) {
                    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent_at).count();
                    latencies.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
                    last_reply = now;
                }
                c.in.erase(0, reply.size);
                if (now >= measure_until || latencies.size() >= plan.max_requests) {
                    done = true;
                    break;
                }
                if (reply.closes || plan.reconnect_each) {
                    // Whatever else the old connection held is dropped with it.
                    if (reply.closes && !plan.reconnect_each) {
                        ++result.reconnects;
                    }
                    if (auto opened = open(index); !opened) {
                        return tl::unexpected<std::string>(opened.error());
                    }
                    closed = false;
                }
                if (auto sent = send_request(index); !sent) {
                    return tl::unexpected<std::string>(sent.error());
                }
            }
            if (closed && !done) {
                // The server ended a keep-alive connection: open another and go on.
                ++result.reconnects;
                if (auto opened = open(index); !opened) {
                    return tl::unexpected<std::string>(opened.error());
                }
                if (auto sent = send_request(index); !sent) {
                    return tl::unexpected<std::string>(sent.error());
                }
            }
        }
        if (Clock::now() >= measure_until + std::chrono::seconds(2)) {
            return tl::unexpected<std::string>("no reply for two seconds after the end of the run");
        }
    }

    result.requests = latencies.size();
    result.seconds = std::chrono::duration<double>(last_reply - measure_from).count();
    result.per_second = result.seconds > 0 ? static_cast<double>(result.requests) / result.seconds : 0;
    std::sort(latencies.begin(), latencies.end());
    result.p50_us = percentile(latencies, 0.50);
    result.p90_us = percentile(latencies, 0.90);
    result.p99_us = percentile(latencies, 0.99);
    return result;
}

} // namespace vantrel::bench
