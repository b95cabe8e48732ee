#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core_process.hpp"
#include "diagnosis.hpp"

namespace vantrel::ctl {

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

// The protocol version as a JSON number (or the text the helper sent, if it is none).
boost::json::value protocol_json(const std::optional<std::string>& protocol);

HelperStatus gather_status(const Context& context);

std::string status_text(const HelperStatus& status);
boost::json::object status_json(const HelperStatus& status);

} // namespace vantrel::ctl
