// A stand-in for the VPN engine. It behaves as the helper expects of the Core: it takes the
// control-socket address as its only argument, reports itself on standard error, runs until
// SIGTERM and then exits 0. Like a real engine it reports its state on the control socket, in
// the line protocol of protocol/control_protocol.hpp: it connects, checks that the listener is its
// own user's, says "up <pid>", and "down SIGTERM" before it ends; a lost connection is made again
// every second. One ppoll loop waits for the stop signals and the socket together, so nothing on
// the socket can delay the stop. Between connections it holds no descriptor but its standard
// ones.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "protocol/control_protocol.hpp"

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int number) { stop_signal = number; }

using vantrel::client::CONTROL_DOWN;
using vantrel::client::CONTROL_REASON_SIGINT;
using vantrel::client::CONTROL_REASON_SIGTERM;
using vantrel::client::CONTROL_RETRY_MILLISECONDS;
using vantrel::client::CONTROL_UP;

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Sends one protocol line without waiting: the listener reads nothing back, and a full buffer
// or a gone listener must not hold the Core up. False when the line could not be sent whole.
bool send_line(int fd, const char* word, const char* value) {
    char line[vantrel::client::CONTROL_LINE_MAX];
    const int length = std::snprintf(line, sizeof line, "%s %s\n", word, value);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) {
        return false;
    }
    const ssize_t sent = send(fd, line, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == length;
}

enum class Attempt { Connected, Failed, Foreign };

// Connects to the control socket and checks who listens there. The Core runs with an effective
// UID of 0, so it reaches any socket, also one its user could not: only a listener of its own
// real user is spoken to.
Attempt connect_control(const char* path, int& fd, int& error, unsigned& listener_uid) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return Attempt::Failed;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
    } else {
        std::strcpy(address.sun_path, path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ucred peer{};
            socklen_t size = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                error = errno;
            } else if (peer.uid != getuid()) {
                listener_uid = peer.uid;
                return Attempt::Foreign;
            } else {
                return Attempt::Connected;
            }
        } else {
            error = errno;
        }
    }
    close(fd);
    fd = -1;
    return Attempt::Failed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: VantrelCore CONTROL_SOCKET\n");
        return 2;
    }
    const char* control_path = argv[1];

    // Blocked before anything is written, so a SIGTERM that arrives early is still waited for
    // rather than killing the process; they are let in only while ppoll waits, so the handler
    // cannot race the wait. SIGINT ends it too when it is run from a terminal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigset_t waiting_mask;
    if (sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask) != 0) {
        std::fprintf(stderr, "VantrelCore could not block its stop signals: %s\n", std::strerror(errno));
        return 1;
    }
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop_signal;
    sigemptyset(&on_stop.sa_mask);
    if (sigaction(SIGTERM, &on_stop, nullptr) != 0 || sigaction(SIGINT, &on_stop, nullptr) != 0) {
        std::fprintf(stderr, "VantrelCore could not wait for its stop signals: %s\n", std::strerror(errno));
        return 1;
    }

    std::fprintf(stderr, "VantrelCore stand-in started, pid %d\n", static_cast<int>(getpid()));
    std::fprintf(stderr, "VantrelCore control socket: %s\n", control_path);
    std::fprintf(stderr, "VantrelCore running with real uid %u, effective uid %u\n", static_cast<unsigned>(getuid()),
                 static_cast<unsigned>(geteuid()));

    char pid_text[16];
    std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(getpid()));
    int control = -1;
    long long next_attempt = now_ms();
    bool failure_told = false;
    while (true) {
        if (control < 0 && now_ms() >= next_attempt) {
            int error = 0;
            unsigned listener_uid = 0;
            const Attempt attempt = connect_control(control_path, control, error, listener_uid);
            if (attempt == Attempt::Foreign) {
                std::fprintf(stderr, "VantrelCore: control socket %s belongs to UID %u, not to UID %u; giving up\n",
                             control_path, listener_uid, static_cast<unsigned>(getuid()));
                return 1;
            }
            if (attempt == Attempt::Connected && send_line(control, CONTROL_UP.data(), pid_text)) {
                std::fprintf(stderr, "VantrelCore reported up on its control socket\n");
            } else {
                if (attempt == Attempt::Connected) {
                    error = errno;
                    close(control);
                    control = -1;
                }
                if (!failure_told) {
                    std::fprintf(stderr,
                                 "VantrelCore cannot reach its control socket %s: %s; trying again every second\n",
                                 control_path, std::strerror(error));
                    failure_told = true;
                }
                next_attempt = now_ms() + CONTROL_RETRY_MILLISECONDS;
            }
        }

        pollfd watched{control, POLLIN, 0};
        const long long wait_ms = control < 0 ? std::max(0LL, next_attempt - now_ms()) : -1;
        const timespec timeout{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000 * 1'000'000)};
        const int ready = ppoll(&watched, control < 0 ? 0 : 1, wait_ms < 0 ? nullptr : &timeout, &waiting_mask);
        if (stop_signal != 0) {
            const bool term = stop_signal == SIGTERM;
            if (control >= 0) {
                send_line(control, CONTROL_DOWN.data(),
                          term ? CONTROL_REASON_SIGTERM.data() : CONTROL_REASON_SIGINT.data());
            }
            std::fprintf(stderr, "VantrelCore received %s, exiting\n", term ? "SIGTERM" : "SIGINT");
            return 0;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "VantrelCore could not wait for its stop signals: %s\n", std::strerror(errno));
            return 1;
        }
        if (control >= 0 && watched.revents != 0) {
            // The listener sends nothing; whatever comes is read only to notice the end.
            char ignored[256];
            const ssize_t got = recv(control, ignored, sizeof ignored, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                close(control);
                control = -1;
                std::fprintf(stderr, "VantrelCore lost its control socket; connecting again every second\n");
                next_attempt = now_ms() + CONTROL_RETRY_MILLISECONDS;
            }
        }
    }
}
