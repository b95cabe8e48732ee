#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "client/diagnosis.hpp"
#include "screen.hpp"

namespace vantrel::interface {

// The blocking questions the window asks the helper. Each runs on a worker thread, never on the
// main loop, and returns within its limit whatever the helper does.

inline constexpr std::chrono::seconds CHECK_LIMIT{3};
inline constexpr std::chrono::seconds LOGS_LIMIT{3};
inline constexpr std::chrono::seconds START_LIMIT{15};
inline constexpr std::chrono::seconds STOP_LIMIT{6};

// The context this process asks with, with the window's limits.
client::Context window_context(const std::string& helper_socket);

// The readiness the status command would report, in the window's terms.
Readiness check_readiness(const client::Context& context);

struct LogsOutcome {
    std::optional<std::vector<std::string>> lines;
    std::string error;
};
LogsOutcome fetch_logs(const client::Context& context);

struct StartOutcome {
    std::optional<pid_t> pid;
    std::string error;
};
StartOutcome start_core(const client::Context& context, const std::string& control_socket,
                        const std::string& session_id);

struct StopOutcome {
    bool stopped = false;
    std::string error;
};
StopOutcome stop_core(const client::Context& context, const std::string& session_id);

} // namespace vantrel::interface
