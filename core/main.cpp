// A stand-in for the VPN engine. It behaves as the helper expects of the Core: it takes the
// control-socket address as its only argument, reports itself on standard error, runs until
// SIGTERM and then exits 0. It opens nothing, so what a reader finds in /proc for it is what
// the helper gave it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: VantrelCore CONTROL_SOCKET\n");
        return 2;
    }

    // Blocked before anything is written, so a SIGTERM that arrives early is still waited for
    // rather than killing the process. SIGINT ends it too when it is run from a terminal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::fprintf(stderr, "VantrelCore could not block its stop signals: %s\n", std::strerror(errno));
        return 1;
    }

    std::fprintf(stderr, "VantrelCore stand-in started, pid %d\n", static_cast<int>(getpid()));
    std::fprintf(stderr, "VantrelCore control socket: %s\n", argv[1]);
    std::fprintf(stderr, "VantrelCore running with real uid %u, effective uid %u\n", static_cast<unsigned>(getuid()),
                 static_cast<unsigned>(geteuid()));

    int received = 0;
    if (int error = sigwait(&stop_signals, &received); error != 0) {
        std::fprintf(stderr, "VantrelCore could not wait for its stop signals: %s\n", std::strerror(error));
        return 1;
    }
    std::fprintf(stderr, "VantrelCore received %s, exiting\n", received == SIGTERM ? "SIGTERM" : "SIGINT");
    return 0;
}
