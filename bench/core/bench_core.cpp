// The Core the benchmark's helpers ship: it behaves like the stand-in (one argument, runs until
// SIGTERM) and writes exactly 100 lines of 60 bytes to standard error on start, so one start
// fills the helper log with the body that GET logs is measured with. The build pads copies of
// it with zeros to 1 MiB and 64 MiB; the padding does not change how it runs.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char**) {
    if (argc != 2) {
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        return 1;
    }
    // 60 bytes a line before the line feed, which the helper strips.
    char block[100 * 61 + 1];
    std::size_t used = 0;
    for (int line = 0; line < 100; ++line) {
        int n = std::snprintf(block + used, sizeof block - used,
                              "bench core line %03d: the quick brown fox jumps over the dogs\n", line);
        used += static_cast<std::size_t>(n);
    }
    for (std::size_t done = 0; done < used;) {
        ssize_t n = ::write(STDERR_FILENO, block + done, used - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
