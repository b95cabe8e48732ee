// A stand-in for the VPN engine. It behaves as the helper expects of the Core: it takes the
// control-socket address as its only argument, reports itself on standard error, runs until
// SIGTERM and then exits 0. Like a real engine it reports its state on the control socket, in
// the line protocol of protocol/control_protocol.hpp: it connects with its real user's rights to a
// socket of that user's (never through a link), checks that the listener is that user's too,
// says "up <pid>", and "down SIGTERM" before it ends; a lost connection, or a socket that is not
// its user's, is tried again every second. One ppoll loop waits for the stop signals and the socket together, so nothing on
// the socket can delay the stop. Between connections it holds no descriptor but its standard
// ones.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

enum class Attempt { Connected, Failed, NotOwn, Foreign };

// One try at the control socket, made with the file-system rights of the real user.
Attempt connect_as_user(const char* path, int& fd, int& error, unsigned& other_uid, const char*& what) {
    // The socket first, so that the connection takes the lowest free descriptor.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return Attempt::Failed;
    }
    auto fail = [&fd](Attempt attempt) {
        close(fd);
        fd = -1;
        return attempt;
    };
    // The path itself, never what a link there points to: a link would take the Core wherever
    // whoever made it likes.
    const int file = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        error = errno;
        return fail(Attempt::Failed);
    }
    struct stat found {};
    if (fstat(file, &found) != 0) {
        error = errno;
        close(file);
        return fail(Attempt::Failed);
    }
    if (!S_ISSOCK(found.st_mode) || found.st_uid != getuid()) {
        close(file);
        other_uid = found.st_uid;
        what = S_ISLNK(found.st_mode) ? "a link" : S_ISSOCK(found.st_mode) ? "a socket of UID" : "no socket";
        return fail(Attempt::NotOwn);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Through the descriptor just checked, so that what is connected to is the file that was
    // looked at, even if the path changed since.
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
    int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected != 0 && errno == ENOENT) {
        // No /proc: the path again, which the user's rights still bound.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    error = errno;
    close(file);
    if (connected != 0) {
        return fail(Attempt::Failed);
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error = errno;
        return fail(Attempt::Failed);
    }
    if (peer.uid != getuid()) {
        other_uid = peer.uid;
        what = "listened on by UID";
        return fail(Attempt::Foreign);
    }
    return Attempt::Connected;
}

// Connects to the control socket, if it is a socket of the Core's real user that the user may
// open and that user listens on. The Core runs with an effective UID of 0, which could open any
// socket, also one its user could not: the file-system checks are made as the user.
Attempt connect_control(const char* path, int& fd, int& error, unsigned& other_uid, const char*& what) {
    fd = -1;
    if (std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        error = ENAMETOOLONG;
        return Attempt::Failed;
    }
    setfsgid(getgid());
    setfsuid(getuid());
    // setfsuid says nothing of a failure; asking with an invalid ID tells what is in force.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != getuid() ||
        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != getgid()) {
        setfsuid(geteuid());
        setfsgid(getegid());
        error = EPERM;
        return Attempt::Failed;
    }
    const Attempt attempt = connect_as_user(path, fd, error, other_uid, what);
    setfsuid(geteuid());
    setfsgid(getegid());
    return attempt;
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
    // A failure is told once however long it lasts: being unreachable once for the whole run, a
    // path that is not the user's each time the reason changes.
    bool unreachable_told = false;
    std::string refusal_told;
    while (true) {
        if (control < 0 && now_ms() >= next_attempt) {
            int error = 0;
            unsigned other_uid = 0;
            const char* what = "";
            const Attempt attempt = connect_control(control_path, control, error, other_uid, what);
            if (attempt == Attempt::Connected && send_line(control, CONTROL_UP.data(), pid_text)) {
                std::fprintf(stderr, "VantrelCore reported up on its control socket\n");
                refusal_told.clear();
            } else {
                if (attempt == Attempt::Connected) {
                    error = errno;
                    close(control);
                    control = -1;
                }
                if (attempt == Attempt::NotOwn || attempt == Attempt::Foreign) {
                    // Anyone may put a socket at the path while the user's interface is away:
                    // that is no reason to end, only to wait for the user's own listener.
                    char reason[64];
                    if (attempt == Attempt::Foreign || std::strcmp(what, "a socket of UID") == 0) {
                        std::snprintf(reason, sizeof reason, "%s %u", what, other_uid);
                    } else {
                        std::snprintf(reason, sizeof reason, "%s", what);
                    }
                    if (refusal_told != reason) {
                        std::fprintf(stderr,
                                     "VantrelCore: control socket %s is %s, not a socket of UID %u that it listens "
                                     "on; trying again every second\n",
                                     control_path, reason, static_cast<unsigned>(getuid()));
                        refusal_told = reason;
                    }
                } else if (!unreachable_told) {
                    std::fprintf(stderr,
                                 "VantrelCore cannot reach its control socket %s: %s; trying again every second\n",
                                 control_path, std::strerror(error));
                    unreachable_told = true;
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
