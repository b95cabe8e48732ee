/*
 * Forks a child that gives up root and then connects and hangs up in a loop until SIGTERM. The two
 * processes share one pipe: the child writes its count of connections there as decimal text just
 * before it exits, and the parent reads it when stopping the flood.
 */
#include "flood.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace vantrel::bench {

using namespace std::chrono_literals;

namespace {

// Another user in the owner's group: the socket's mode lets it connect, the helper refuses it.
constexpr Identity STRANGER{4243, 4242};

volatile std::sig_atomic_t stopping = 0;

[[noreturn]] void flood(const std::string& socket, int report) {
    struct sigaction on_term {};
    // The flags stay zero, so SIGTERM interrupts a blocked connect instead of restarting it, and
    // the loop gets to see the flag.
    on_term.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &on_term, nullptr);
    gid_t groups[] = {STRANGER.gid};
    // Groups go first and the user last: once the process is no longer root it may not change its
    // groups.
    if (::setgroups(1, groups) != 0 || ::setresgid(STRANGER.gid, STRANGER.gid, STRANGER.gid) != 0 ||
        ::setresuid(STRANGER.uid, STRANGER.uid, STRANGER.uid) != 0) {
        ::_exit(1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    long made = 0;
    while (!stopping) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ++made;
        }
        ::close(fd);
    }
    std::string text = std::to_string(made);
    ssize_t ignored = ::write(report, text.data(), text.size());
    (void)ignored;
    ::_exit(0);
}

} // namespace

Expected<Flood> Flood::start(const std::string& socket) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return tl::unexpected<std::string>("pipe2");
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
        return tl::unexpected<std::string>("fork");
    }
    if (pid == 0) {
        read_end.reset();
        flood(socket, write_end.get());
    }
    // With the parent's copy of the write end closed, a child that dies without reporting gives
    // the read in stop() an end of file instead of blocking it.
    write_end.reset();
    return Flood(Child(pid), std::move(read_end));
}

// The read waits for the child's count, so it comes before the child is reaped; -1 means that no
// count arrived.
long Flood::stop() {
    child_.signal(SIGTERM);
    char text[32] = {};
    ssize_t n = ::read(count_.get(), text, sizeof text - 1);
    (void)child_.wait(5s);
    return n > 0 ? std::atol(text) : -1;
}

Flood::Flood(Child child, UniqueFd count) : child_(std::move(child)), count_(std::move(count)) {}

} // namespace vantrel::bench
