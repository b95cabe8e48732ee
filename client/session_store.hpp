#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"

namespace vantrel::client {

// The session this user's Core was started for, remembered by whichever client started it (the
// app or vantrel-helperctl start), so that any client can show it and stop it later: a Core keeps
// running when its client ends. Kept in "$XDG_RUNTIME_DIR/vantrel-vpn/session" (directory 0700,
// file 0600, replaced whole) as a key file:
//
//   [session]
//   id=<32 lower-case hexadecimal digits>
//   control-socket=/tmp/QuorvexSocket_<N>.sock
//   core-pid=<PID>            (once known)
//   connected-since=<seconds since the epoch, once the Core reported>
struct RememberedSession {
    std::string id;
    std::string control_socket;
    std::optional<std::int64_t> core_pid;
    std::optional<std::int64_t> connected_since;
};

class SessionStore {
public:
    // The store under `runtime_directory`; an empty one remembers nothing.
    explicit SessionStore(std::string runtime_directory);

    // The store of this user's session: under $XDG_RUNTIME_DIR, or none when it is not set.
    static SessionStore of_this_user();

    // The remembered session, or nothing (none, or one that does not read as a session).
    std::optional<RememberedSession> load() const;
    // Unsynced leaves out the wait for the disk, for a caller that must not wait (the window's
    // main loop): the runtime directory is a tmpfs that a crash empties anyway, and the file is
    // still replaced whole.
    enum class Durability { Synced, Unsynced };
    Status save(const RememberedSession& session, Durability durability = Durability::Synced) const;
    void forget() const;
    // Forgets the remembered session only when it is session `id`: another client may have
    // remembered its own since.
    void forget_if(const std::string& id) const;

    const std::string& file() const { return file_; }

private:
    std::string directory_;
    std::string file_;
};

// Where the runtime directories of users lie ("/run/user/<UID>"), as systemd makes them.
inline constexpr const char* USER_RUNTIME_BASE = "/run/user";

// The session remembered in the runtime directory of user `uid` below `runtime_base`, read by
// another user (root, in the package scripts) as read_owned_file reads: no link, FIFO, device,
// oversized file, nor a file or directory that is not the user's, is ever read. Nothing when
// there is none, or none that reads as a session.
std::optional<RememberedSession> session_of_user(uid_t uid, const std::string& runtime_base = USER_RUNTIME_BASE);

// The text of a session file, and the session it holds (nothing when it holds none).
std::string session_text(const RememberedSession& session);
std::optional<RememberedSession> parse_session_text(const std::string& text);

} // namespace vantrel::client
