#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/request_records.hpp"

namespace vantrel {

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte, any other "%" stays;
// the bytes are read as UTF-8 with U+FFFD for each invalid sequence.
std::string decode_form_component(std::string_view encoded);

// The ping query: exactly one "coreSha256" and nothing else; empty pieces are skipped.
std::optional<PingParams> decode_ping_query(std::string_view query);

} // namespace vantrel
