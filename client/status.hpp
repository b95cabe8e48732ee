#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/core_process.hpp"
#include "client/diagnosis.hpp"

namespace vantrel::client {

// Everything `status` finds out. Nothing in it changes the helper: a ping, a look at the logs
// and a look at /proc.
struct HelperStatus {
    Context context;
    Surroundings surroundings;
    // The ping, unless none was tried (run as root, no socket).
    std::optional<ApiExchange> ping;
    std::optional<PingVerdict> verdict;
    CoreProcess core;
    std::optional<std::vector<std::string>> last_logs;
    Advice advice;
};

inline constexpr std::size_t STATUS_LOG_LINES = 5;

// Finds out everything above. Blocks for at most the context's systemctl limit plus two of its
// API limits; safe on any thread.
HelperStatus gather_status(const Context& context);

// Where the user stands, in the words `vantrel-helperctl status` prints: an interface shows
// these and nothing of its own, so that both say the same.
struct ReadinessReport {
    Readiness readiness = Readiness::CannotTell;
    Problem problem = Problem::None;
    // "vantrel-helper is ready for you (alice, UID 1000)." or "vantrel-helper is not ready: …."
    std::string sentence;
    // Every next step, in order.
    std::vector<Step> next;
    // The command of the first step that has one, or empty: the one to offer first.
    std::string command;
};

ReadinessReport readiness_report(const HelperStatus& status);

// The report's sentence alone.
std::string status_sentence(const HelperStatus& status);

} // namespace vantrel::client
