#pragma once

#include <string_view>

#include "base/result.hpp"
#include "protocol/control_protocol.hpp"
#include "protocol/protocol.hpp"
#include "service/hub/request_records.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

// "/tmp/QuorvexSocket_", 1 to 10 ASCII digits, ".sock", and nothing else.
inline bool is_valid_core_address(std::string_view address) { return client::is_control_address(address); }

// Exactly 32 characters of 0-9 and a-f: the form the clients make.
inline bool is_valid_session_id(std::string_view session_id) { return client::is_session_id(session_id); }

// What a start request passes before the Core is touched: the address and the session ID have
// their forms, and the address is a socket of the helper's owner itself. Returns the owner as
// read for the check; an error's text is the message of the refusal.
Result<HelperOwner> check_start_request(const StartParams& params);

} // namespace vantrel
