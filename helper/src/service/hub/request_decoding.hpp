#pragma once

#include <optional>
#include <string_view>

#include "service/hub/request_records.hpp"

namespace vantrel {

// Strict JSON decoding of a request body: one object with exactly the record's members
// (each once, each a string) or one array of the member values in declared order.
// Whitespace may surround the value; anything else is an error.
std::optional<StartParams> decode_start_params(std::string_view body);
std::optional<StopParams> decode_stop_params(std::string_view body);

} // namespace vantrel
