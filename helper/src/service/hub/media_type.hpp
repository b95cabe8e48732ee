#pragma once

#include <string_view>

namespace vantrel {

// True when `value` is visible ASCII and parses as the media type application/json
// (ASCII case ignored), with or without parameters.
bool is_json_media_type(std::string_view value);

} // namespace vantrel
