/*
 * Gives tests control over who appears at the other end of a Unix socket. connect_as() changes
 * identity in a forked child, so the test process keeps its own, and the connected descriptor
 * travels back over a socketpair through send_fd() and receive_fd(). The other two functions set
 * up a socket file's owner and check for a silent close.
 */
#include "peer.hpp"

#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system.hpp"
#include "base/system_error.hpp"

namespace vantrel::testing {

namespace {

void send_fd(int channel, int fd) {
    // Ancillary data on a stream socket needs at least one ordinary byte to travel with; here that
    // byte also says whether a descriptor follows (1) or connecting failed (0).
    char byte = fd >= 0 ? 1 : 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    (void)::sendmsg(channel, &message, 0);
}

int receive_fd(int channel) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The kernel installs a new descriptor in this process, close-on-exec from the start. End of
    // stream, when the child died before sending, also gives -1.
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) <= 0 || byte == 0) {
        return -1;
    }
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

} // namespace

UniqueFd connect_as(std::uint32_t uid, std::uint32_t gid, const std::string& path) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return UniqueFd();
    }
    UniqueFd parent_end(channel[0]);
    UniqueFd child_end(channel[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = -1;
        gid_t groups[] = {gid};
        // The groups must change before the user: giving up root with setresuid() also gives up
        // the right to change them.
        if (::setgroups(1, groups) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                fd = -1;
            }
        }
        send_fd(child_end.get(), fd);
        ::_exit(0);
    }
    // With the parent's copy still open, a child that died early would cause no end of stream and
    // receive_fd() would block.
    child_end.reset();
    UniqueFd connected(receive_fd(parent_end.get()));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return connected;
}

::testing::AssertionResult make_owned_socket_file(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
    ::unlink(path.c_str());
    Result<UniqueFd> socket = sys::socket(AF_UNIX, SOCK_STREAM);
    if (!socket) {
        return ::testing::AssertionFailure() << "socket: " << socket.error().report();
    }
    // bind() creates the file and fails if the name exists, hence the unlink first. The file
    // outlives the socket, which closes on return.
    if (Status bound = sys::bind(socket->get(), path); !bound) {
        return ::testing::AssertionFailure() << "bind " << path << ": " << bound.error().report();
    }
    if (::chown(path.c_str(), uid, gid) != 0) {
        return ::testing::AssertionFailure() << "chown " << path << ": " << os_error_text(errno);
    }
    return ::testing::AssertionSuccess();
}

bool closed_without_reply(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        return false;
    }
    char byte;
    // Any byte received makes this false and is consumed, as does silence for 5000 ms without
    // consuming anything.
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

} // namespace vantrel::testing
