#include "client/package_facts.hpp"

// Generated at build time from the shipped Core (helper/core_digest.cmake). This file holds
// nothing else, so a test can link its own copy of it, built against another Core's digest, in
// place of the library's.
#include "core_digest_value.hpp"

namespace vantrel::client {

std::string_view built_core_sha256() { return EXPECTED_CORE_SHA256; }

} // namespace vantrel::client
