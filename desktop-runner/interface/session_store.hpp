#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vantrel::interface {

// The session this app started and may need again after it quits: a Core keeps running when the
// window closes, and the next run of the app listens at the same control socket to hear from it
// and to stop it. Kept in "$XDG_RUNTIME_DIR/vantrel-vpn/session" (directory 0700, file 0600) as
// a GLib key file:
//
//   [session]
//   id=<32 lower-case hexadecimal digits>
//   control-socket=/tmp/QuorvexSocket_<N>.sock
//   core-pid=<PID>            (once the Core reported)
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

    // The remembered session, or nothing (none, or one that does not read as a session).
    std::optional<RememberedSession> load() const;
    Status save(const RememberedSession& session) const;
    void forget() const;

    const std::string& file() const { return file_; }

private:
    std::string directory_;
    std::string file_;
};

} // namespace vantrel::interface
