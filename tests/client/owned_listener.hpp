#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace vantrel::client {

// A listening Unix socket at `path` that belongs to `uid`: made while this thread alone acts
// as that user (the raw system call changes the calling thread's IDs only, where glibc's would
// change every thread's), so the kernel records `uid` as the listener's credentials and the file
// as that user's. Needs root; an invalid descriptor on failure, with errno set.
inline UniqueFd listen_as(uid_t uid, const std::string& path) {
    ::unlink(path.c_str());
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool listening = fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd.get(), 4) == 0;
    const int error = errno;
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0 || !listening) {
        errno = listening ? errno : error;
        return UniqueFd();
    }
    return fd;
}

} // namespace vantrel::client
