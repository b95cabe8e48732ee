#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"
#include "protocol/session_file.hpp"

namespace vantrel::client {

// Where a client remembers the session it began ("$XDG_RUNTIME_DIR/vantrel-vpn/session", directory
// 0700, file 0600, replaced whole); the file's text is the session file's codec.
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

} // namespace vantrel::client
