#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel {

// The service keeps only its most recent lines; older ones are evicted first.
inline constexpr std::size_t MAX_LOG_LINES = 100;

// Appends one line to the in-memory helper log (`LOGS`). Callable from any thread; never fails.
void log_message(std::string line);

// A copy of every kept line, oldest first.
std::vector<std::string> snapshot_logs();

// The logs endpoint's body: the kept lines joined by single line feeds.
std::string joined_logs();

} // namespace vantrel
