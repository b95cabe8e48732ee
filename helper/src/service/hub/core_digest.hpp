#pragma once

#include <string_view>

namespace vantrel {

// The SHA-256 of the one Core this helper starts, as 64 lower-case hexadecimal characters.
// It is fixed at build time from the Core that ships beside the helper.
std::string_view expected_core_sha256();

} // namespace vantrel
