#pragma once

#include <string_view>

namespace vantrel {

// True when every byte is visible ASCII (0x20 to 0x7E) or a horizontal tab.
bool is_visible_header_value(std::string_view value);

// True when `value` is a well-formed URI authority whose host is one of the local names
// the helper answers to; user information and a port are ignored.
bool is_local_host_authority(std::string_view value);

} // namespace vantrel
