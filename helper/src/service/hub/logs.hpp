#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "client/protocol.hpp"
#include "service/hub/journal.hpp"

namespace vantrel {

// The service keeps only its most recent lines; older ones are evicted first.
inline constexpr std::size_t MAX_LOG_LINES = client::HELPER_LOG_LINES;

// Appends one line to the in-memory helper log (`LOGS`) and, once the journal is enabled, sends
// it there with `priority`. Callable from any thread; never fails.
void log_message(std::string line, LogPriority priority = LogPriority::Info);

// A line the Core wrote to its standard error: stored as UTF-8 (an invalid sequence becomes
// U+FFFD), and sent to the journal as information with the Core's pid.
void log_core_line(std::string line, pid_t core_pid);

// Tells the journal that the service's shutdown stopped a running Core, so that whoever wonders
// after a restart or an upgrade why the VPN went down finds the reason. The ring, which dies
// with the process, is not told.
void log_core_stopped_on_shutdown(pid_t core_pid, std::string_view session_id);

// A copy of every kept line, oldest first.
std::vector<std::string> snapshot_logs();

// The logs endpoint's body: the kept lines joined by single line feeds.
std::string joined_logs();

} // namespace vantrel
