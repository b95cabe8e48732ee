#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantrel {

inline constexpr std::string_view JOURNAL_SOCKET_PATH = "/run/systemd/journal/socket";
inline constexpr std::string_view JOURNAL_IDENTIFIER = "vantrel-helper";

// syslog(3) levels, which the journal takes as PRIORITY.
enum class LogPriority {
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
};

// One entry in the journal's native protocol: PRIORITY, SYSLOG_IDENTIFIER, MESSAGE and, for a
// line of the Core, CORE_PID and OBJECT_PID (with which the journal adds the Core's own
// process fields). A value holding a line feed takes the binary form: the name, "\n", its
// length as 64-bit little-endian, the value, "\n".
std::string journal_entry(std::string_view message, LogPriority priority, std::optional<pid_t> core_pid);

// From now on, log lines are also sent to the journal listening at `socket_path`. The service
// calls this once at start, before anything else logs; until then nothing is sent, so tests and
// the install commands never write to the machine's journal.
void enable_journal(std::string_view socket_path = JOURNAL_SOCKET_PATH);

bool journal_enabled();

// Sends one encoded entry, without blocking: when the journal is absent, busy or refuses it, the
// entry is dropped. An entry too large for one datagram goes in a sealed memory file, as the
// journal's protocol provides.
void send_to_journal(std::string_view entry);

} // namespace vantrel
