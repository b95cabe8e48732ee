#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "client/status.hpp"

namespace vantrel::ctl {

// The protocol version as a JSON number (or the text the helper sent, if it is none).
boost::json::value protocol_json(const std::optional<std::string>& protocol);

// What `status` prints: the sentence, the facts one a line, the last log lines, the next steps.
std::string status_text(const client::HelperStatus& status);
boost::json::object status_json(const client::HelperStatus& status);

} // namespace vantrel::ctl
