#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "protocol/protocol.hpp"
#include "service/hub/journal.hpp"
#include "service/hub/reply.hpp"

namespace vantrel {

// The service keeps only its most recent lines; older ones are evicted first.
inline constexpr std::size_t MAX_LOG_LINES = client::HELPER_LOG_LINES;

// The most of one line that is kept, in the ring and in the journal alike: a longer line keeps
// its first MAX_CORE_LINE bytes (cut at a character boundary) followed by cut_marker(), so the
// ring never holds more than about 100 × 64 KiB whatever the Core writes.
inline constexpr std::size_t MAX_CORE_LINE = 64 * 1024;

// " … [cut N bytes]": what a cut line ends with, N being the bytes left out.
std::string cut_marker(std::uint64_t cut_bytes);

// Appends one line to the in-memory helper log (`LOGS`) and, once the journal is enabled, sends
// it there with `priority`; a line longer than MAX_CORE_LINE is cut. Callable from any thread;
// never fails.
void log_message(std::string line, LogPriority priority = LogPriority::Info);

// A line the Core wrote to its standard error: stored as UTF-8 (an invalid sequence becomes
// U+FFFD), cut to MAX_CORE_LINE, and sent to the journal as information with the Core's pid.
// `dropped` counts bytes of the line that the reader read past and never kept; a line with any
// is marked as cut.
void log_core_line(std::string line, pid_t core_pid, std::uint64_t dropped = 0);

// Tells the journal that the service's shutdown stopped a running Core, so that whoever wonders
// after a restart or an upgrade why the VPN went down finds the reason. The ring, which dies
// with the process, is not told.
void log_core_stopped_on_shutdown(pid_t core_pid, std::string_view session_id);

// A copy of every kept line, oldest first.
std::vector<std::string> snapshot_logs();

// The logs endpoint's body: the kept lines, to be joined by single line feeds. Made once per
// change of the log and shared, immutable, by every reader until the next change; it refers to
// the lines, which the versions of the log share in turn.
std::shared_ptr<const SharedLines> shared_logs();

// A copy of shared_logs(), joined.
std::string joined_logs();

} // namespace vantrel
