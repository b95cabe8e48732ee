#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::client {

// The session this user's Core was started for, remembered by whichever client started it (the
// app or vantrel-helperctl start), so that any client can show it and stop it later: a Core keeps
// running when its client ends. Kept in "$XDG_RUNTIME_DIR/vantrel-vpn/session" as a key file:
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

// The text of a session file, and the session it holds (nothing when it holds none).
std::string session_text(const RememberedSession& session);
std::optional<RememberedSession> parse_session_text(const std::string& text);

} // namespace vantrel::client
