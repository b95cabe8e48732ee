#include "control_socket.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/system.hpp"
#include "base/system_error.hpp"
#include "protocol/control_protocol.hpp"

namespace vantrel::interface {

namespace {

// A Core that reports finds the listener within a second; a few waiting connections are plenty.
constexpr int BACKLOG = 4;

// Whether nobody listens on the socket at `path`: only a refused connection (or no file) says so;
// anything else may be a program that is busy or slow, whose socket is not ours to take.
bool nobody_listens(const std::string& path) {
    Result<UniqueFd> probe = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
    if (!probe) {
        return false;
    }
    const Status connected = sys::connect(probe->get(), path);
    return !connected && (connected.error().os_error() == ECONNREFUSED || connected.error().os_error() == ENOENT);
}

} // namespace

Result<std::string> kernel_random_bytes(std::size_t count) {
    UniqueFd source = TRY(sys::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const std::size_t got = TRY(sys::read(source.get(), std::span<char>(bytes.data() + filled, count - filled)));
        if (got == 0) {
            return fail("read /dev/urandom: it ended early");
        }
        filled += got;
    }
    return bytes;
}

Result<std::string> new_session_id() {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::string bytes = TRY(kernel_random_bytes(16));
    std::string id;
    for (unsigned char byte : bytes) {
        id += HEX[byte >> 4];
        id += HEX[byte & 15];
    }
    return id;
}

Result<ControlSocket> ControlSocket::listen_at(const std::string& path, bool* taken) {
    UniqueFd fd = TRY(sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK));
    // The file takes the socket's mode when it is bound, so it is never open to others.
    TRY_CONTEXT(sys::fchmod(fd.get(), 0600), "secure the control socket");
    if (Status bound = sys::bind(fd.get(), path); !bound) {
        if (bound.error().os_error() == EADDRINUSE && taken != nullptr) {
            *taken = true;
        }
        return fail(bound.error().context("bind " + path));
    }
    ControlSocket socket(std::move(fd), path);
    if (Status made = sys::chmod(path, 0600); !made) {
        socket.remove();
        return fail(made.error().context("secure " + path));
    }
    if (Status listening = sys::listen(socket.fd_.get(), BACKLOG); !listening) {
        socket.remove();
        return fail(listening.error().context("listen on " + path));
    }
    return socket;
}

Result<ControlSocket> ControlSocket::create() {
    // A taken number is someone else's socket (or a stale one of ours); another number will do.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string bytes = TRY(kernel_random_bytes(4));
        std::uint32_t number = 0;
        for (unsigned char byte : bytes) {
            number = number << 8 | byte;
        }
        const std::string path = client::control_address(number % 1000000000u + 1);
        bool taken = false;
        Result<ControlSocket> socket = listen_at(path, &taken);
        if (socket || !taken) {
            return socket;
        }
    }
    return fail("make a control socket: every number tried was taken");
}

Result<ControlSocket> ControlSocket::listen_beside(const std::string& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        static constexpr char HEX[] = "0123456789abcdef";
        std::string name = path + ".";
        for (unsigned char byte : TRY(kernel_random_bytes(6))) {
            name += HEX[byte >> 4];
            name += HEX[byte & 15];
        }
        bool taken = false;
        Result<ControlSocket> socket = listen_at(name, &taken);
        if (socket || !taken) {
            return socket;
        }
    }
    return fail("listen beside " + path + ": every name tried was taken");
}

Result<ControlSocket> ControlSocket::listen_again(const std::string& path, bool* held) {
    auto hold = [held] {
        if (held != nullptr) {
            *held = true;
        }
    };
    if (!client::is_control_address(path)) {
        return fail("listen on " + path + ": not a control socket address");
    }
    bool replacing = false;
    Result<struct stat> found = sys::lstat(path);
    if (found) {
        if (!S_ISSOCK(found->st_mode) || found->st_uid != sys::geteuid()) {
            hold();
            return fail("listen on " + path + ": something else is there");
        }
        if (!nobody_listens(path)) {
            hold();
            return fail("listen on " + path + ": another program listens there");
        }
        replacing = true;
    } else if (found.error().os_error() != ENOENT) {
        return fail(found.error().context("inspect " + path));
    }
    // Made ready under a name of its own and then moved onto the path: removing the old file and
    // binding anew would leave the path free in between, for anyone who watches /tmp to bind it
    // and get the Core's connection. Over the old file the move replaces it; where there was none
    // it must not replace what someone put there since.
    ControlSocket socket = TRY(listen_beside(path));
    const std::string made_at = socket.path_;
    const int moved = replacing ? ::rename(made_at.c_str(), path.c_str())
                                : ::renameat2(AT_FDCWD, made_at.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (moved != 0) {
        const ErrorChain error = last_os_error();
        socket.remove();
        if (error.os_error() == EEXIST || error.os_error() == EPERM || error.os_error() == EACCES) {
            hold();
        }
        return fail(error.context("listen on " + path));
    }
    socket.path_ = path;
    return socket;
}

Result<ControlSocket::Peer> ControlSocket::accept() const {
    Peer peer;
    peer.fd = TRY(sys::accept(fd_.get(), SOCK_NONBLOCK));
    peer.credentials = TRY(sys::peer_credentials(peer.fd.get()));
    return peer;
}

void ControlSocket::remove() {
    if (!fd_.valid()) {
        return;
    }
    fd_.reset();
    // Only our own socket file goes; one that somebody put there since is left alone.
    Result<struct stat> found = sys::lstat(path_);
    if (found && S_ISSOCK(found->st_mode) && found->st_uid == sys::geteuid()) {
        (void)sys::unlink(path_); // Gone already is just as good.
    }
}

} // namespace vantrel::interface
