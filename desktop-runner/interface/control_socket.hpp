#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel::interface {

// The listening end of the Core's control socket: a Unix stream socket of this user at
// "/tmp/QuorvexSocket_<N>.sock", mode 0600 from the moment it exists. Dropping the value closes
// the socket but leaves the file, which a running Core still needs to find a later listener;
// remove() takes it away once no Core will come back to it.
class ControlSocket {
public:
    // A new socket at a free, randomly numbered path.
    static Result<ControlSocket> create();
    // A socket at `path` again, for a remembered session. An old socket file of this user that
    // nobody listens on is replaced in one step, so the path is never free for someone else to
    // take; anything else at the path is refused, and `held` is set when the path is held by
    // what is not a stale socket of ours (another program listens there, or another user's file
    // is there): the session's Core may still run.
    static Result<ControlSocket> listen_again(const std::string& path, bool* held = nullptr);

    ControlSocket(ControlSocket&&) noexcept = default;
    ControlSocket& operator=(ControlSocket&&) noexcept = default;

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    struct Peer {
        UniqueFd fd;
        ucred credentials{};
    };
    // One waiting connection, non-blocking and close-on-exec.
    Result<Peer> accept() const;

    // Closes the socket and removes its file.
    void remove();

private:
    ControlSocket(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // `taken` is set when another socket holds the path.
    static Result<ControlSocket> listen_at(const std::string& path, bool* taken = nullptr);
    // A listening socket at a fresh name beside `path`, not yet at `path`.
    static Result<ControlSocket> listen_beside(const std::string& path);

    UniqueFd fd_;
    std::string path_;
};

// Bytes from the kernel's random source.
Result<std::string> kernel_random_bytes(std::size_t count);

// A session ID from the kernel's random source: 32 lower-case hexadecimal digits.
Result<std::string> new_session_id();

} // namespace vantrel::interface
