/*
 * Drives HTTP requests over Unix sockets and times the replies, with one request outstanding per
 * connection. A run opens all its connections, then loops on epoll: readable bytes go into the
 * connection's buffer, complete replies are framed, checked and measured, and each is answered
 * with the next request until the run is done. Warm-up replies are checked and counted but not
 * timed. The first error ends the run and discards its figures. Single blocking exchanges share
 * the same sending and framing code.
 */
#include "load.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

std::string os_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Returns once all the data is handed to the kernel, on blocking and non-blocking sockets alike.
// MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that could
// end the process.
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
            // The result of the wait does not matter: after room, an error or one second, the next
            // send finds out how things stand.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        return tl::unexpected<std::string>("send: " + os_text(errno));
    }
    return {};
}

// Takes the nearest rank in nanoseconds, which must be sorted already, and returns microseconds.
// With 5 values, 0.90 gives 0.9 * 4 + 0.5 = 4.1, so index 4, the largest; 0.50 gives 2.5, so index
// 2, the middle one.
double percentile(std::vector<std::uint32_t>& sorted_ns, double fraction) {
    if (sorted_ns.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted_ns.size() - 1) + 0.5);
    return static_cast<double>(sorted_ns[index]) / 1000.0;
}

// One slot of the run. The slot outlives its socket: a reconnect puts a new descriptor in the same
// place, so its index stays valid.
struct Connection {
    UniqueFd fd;
    std::string in;
    Clock::time_point sent_at;
};

using Step = tl::expected<void, std::string>;

// One load run: its connections on one epoll set, the measuring window and what it saw.
class LoadRun {
public:
    // The clock starts here, so the time spent opening connections comes out of the warm-up. The
    // plan is held by reference and has to outlive the run.
    LoadRun(const LoadPlan& plan, UniqueFd epoll)
        : plan_(plan),
          epoll_(std::move(epoll)),
          connections_(plan.connections),
          measure_from_(Clock::now() + plan.warmup),
          measure_until_(measure_from_ + plan.duration),
          last_reply_(measure_from_) {
        // Reserving up front keeps reallocation, which would disturb the timings, out of most
        // runs. The cap holds this to 4 million entries of 4 bytes, about 16 MB; a larger run
        // still grows beyond it.
        latencies_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(plan.max_requests, 4'000'000)));
    }

    // Every connection opened and its first request sent.
    Step start() {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (auto opened = open(i); !opened) {
                return opened;
            }
            if (auto sent = send_request(i); !sent) {
                return sent;
            }
        }
        return {};
    }

    // Serves the connections until the window is over or enough replies were measured.
    Step run() {
        std::array<epoll_event, 128> events;
        while (!done_) {
            // The timeout of 200 ms lets the deadline below be checked even when no connection has
            // anything to read.
            int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 200);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return tl::unexpected<std::string>("epoll_wait: " + os_text(errno));
            }
            for (int e = 0; e < ready && !done_; ++e) {
                if (auto served = serve(events[static_cast<std::size_t>(e)].data.u64); !served) {
                    return served;
                }
            }
            // Only a reply sets done_, so a server that falls silent would keep this loop going
            // for ever without this limit.
            if (Clock::now() >= measure_until_ + std::chrono::seconds(2)) {
                return tl::unexpected<std::string>("no reply for two seconds after the end of the run");
            }
        }
        return {};
    }

    // Call it once the run is over: it sorts the latencies in place. The rate is taken up to the
    // last measured reply, not the planned end, so a run stopped early by max_requests is not
    // diluted: 1000 replies in 0.5 s give 2000 per second. With nothing measured, the time and the
    // rate are both 0.
    LoadResult result() {
        result_.requests = latencies_.size();
        result_.seconds = std::chrono::duration<double>(last_reply_ - measure_from_).count();
        result_.per_second = result_.seconds > 0 ? static_cast<double>(result_.requests) / result_.seconds : 0;
        std::sort(latencies_.begin(), latencies_.end());
        result_.p50_us = percentile(latencies_, 0.50);
        result_.p90_us = percentile(latencies_, 0.90);
        result_.p99_us = percentile(latencies_, 0.99);
        return result_;
    }

private:
    Step open(std::size_t index) {
        Connection& c = connections_[index];
        // Closing the old socket also takes it out of the epoll set, so it needs no explicit
        // removal. The buffer is cleared with it, or half a reply from the old connection would be
        // glued to the first one of the new.
        c.fd.reset();
        c.in.clear();
        auto connected = connect_unix(plan_.socket_path);
        if (!connected) {
            return tl::unexpected<std::string>(connected.error());
        }
        c.fd.reset(*connected);
        // Set only after the connect, which therefore blocks until it is settled; from here on
        // receive() relies on EAGAIN to know that the socket is drained.
        int flags = ::fcntl(c.fd.get(), F_GETFL);
        (void)::fcntl(c.fd.get(), F_SETFL, flags | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // Events carry the index rather than the descriptor, which changes when the slot is
        // reopened.
        event.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &event) != 0) {
            return tl::unexpected<std::string>("epoll_ctl: " + os_text(errno));
        }
        return {};
    }

    Step send_request(std::size_t index) {
        Connection& c = connections_[index];
        // Stamped before sending, so time spent waiting for room in the socket counts towards the
        // latency.
        c.sent_at = Clock::now();
        return send_all(c.fd.get(), plan_.request);
    }

    // Reads what the connection holds; true when the server closed it.
    bool receive(Connection& c) {
        while (true) {
            ssize_t n = ::recv(c.fd.get(), buffer_.data(), buffer_.size(), 0);
            if (n > 0) {
                c.in.append(buffer_.data(), static_cast<std::size_t>(n));
                // A read that did not fill the buffer has most likely emptied the socket, so the
                // extra call that would return EAGAIN is saved. The epoll set is level-triggered:
                // anything left, a close included, is reported again on the next wait.
                if (static_cast<std::size_t>(n) < buffer_.size()) {
                    return false;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file and hard errors both count as closed; only "nothing to read now" does
            // not.
            return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }

    // One ready connection: its complete replies counted and each followed by the next request;
    // a connection the server closed is replaced.
    Step serve(std::size_t index) {
        bool closed = receive(connections_[index]);
        while (!done_) {
            auto framed = frame_response(connections_[index].in);
            if (!framed) {
                return tl::unexpected<std::string>(framed.error());
            }
            if (!*framed) {
                break;
            }
            if (auto counted = count(index, **framed); !counted) {
                return counted;
            }
            if (done_) {
                break;
            }
            // The values in framed are plain numbers, so they are still good after count() has
            // erased the reply's bytes from the buffer.
            if ((*framed)->closes || plan_.reconnect_each) {
                // Whatever else the old connection held is dropped with it.
                if ((*framed)->closes && !plan_.reconnect_each) {
                    ++result_.reconnects;
                }
                if (auto opened = open(index); !opened) {
                    return opened;
                }
                // The close that receive() saw was the old socket's; left set, it would make the
                // code below replace the fresh connection too.
                closed = false;
            }
            if (auto sent = send_request(index); !sent) {
                return sent;
            }
        }
        if (closed && !done_) {
            // The server ended a keep-alive connection: open another and go on.
            ++result_.reconnects;
            if (auto opened = open(index); !opened) {
                return opened;
            }
            return send_request(index);
        }
        return {};
    }

    // Checks one reply, measures it when it falls in the window and drops it from the buffer.
    Step count(std::size_t index, const FramedResponse& reply) {
        Connection& c = connections_[index];
        const auto now = Clock::now();
        if (reply.status != plan_.expect_status || reply.size - reply.body_offset != plan_.expect_body) {
            return tl::unexpected<std::string>("unexpected reply: status " + std::to_string(reply.status) +
                                               ", body of " + std::to_string(reply.size - reply.body_offset) +
                                               " bytes (expected " + std::to_string(plan_.expect_status) + ", " +
                                               std::to_string(plan_.expect_body) + ")");
        }
        ++result_.all_replies;
        // The window is half open, and what matters is when the reply arrived: a request sent
        // during the warm-up and answered inside the window is measured with its full latency.
        if (now >= measure_from_ && now < measure_until_) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent_at).count();
            // Stored in 32 bits to halve the memory; anything above about 4.29 seconds is recorded
            // as that maximum.
            latencies_.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
            last_reply_ = now;
        }
        c.in.erase(0, reply.size);
        // The reply that ends the run by time is itself outside the window, so it is in
        // all_replies but not among the latencies.
        done_ = now >= measure_until_ || latencies_.size() >= plan_.max_requests;
        return {};
    }

    const LoadPlan& plan_;
    UniqueFd epoll_;
    std::vector<Connection> connections_;
    // Members are initialised in the order declared here, and each of these three times is
    // computed from the one before or from the plan; keep measure_from_ first.
    const Clock::time_point measure_from_;
    const Clock::time_point measure_until_;
    Clock::time_point last_reply_;
    std::vector<std::uint32_t> latencies_;
    std::array<char, 65536> buffer_;
    LoadResult result_;
    bool done_ = false;
};

} // namespace

// On success the caller owns the descriptor and has to close it; on every error path UniqueFd
// closes it.
tl::expected<int, std::string> connect_unix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return tl::unexpected<std::string>("socket: " + os_text(errno));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused as well, because the copy below includes the terminating zero.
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

// Needs a blocking descriptor, since EAGAIN would be taken for the end of the connection. It has
// no time limit of its own. The descriptor stays open and remains the caller's.
tl::expected<std::string, std::string> exchange(int fd, const std::string& request) {
    if (auto sent = send_all(fd, request); !sent) {
        return tl::unexpected<std::string>(sent.error());
    }
    std::string in;
    std::array<char, 16384> buffer;
    while (true) {
        // The first pass frames an empty string, which simply asks for more bytes, so one loop
        // covers the first read and the later ones.
        auto framed = frame_response(in);
        if (!framed) {
            return tl::unexpected<std::string>(framed.error());
        }
        if (*framed) {
            // Bytes received after the first reply are cut off here and lost, so send one request
            // at a time.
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
    // Heap-allocated: the receive buffer is 64 KiB.
    auto run = std::make_unique<LoadRun>(plan, std::move(epoll));
    if (auto started = run->start(); !started) {
        return tl::unexpected<std::string>(started.error());
    }
    if (auto ran = run->run(); !ran) {
        return tl::unexpected<std::string>(ran.error());
    }
    return run->result();
}

} // namespace vantrel::bench
