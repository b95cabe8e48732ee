#include "client/package_facts.hpp"

// Generated at build time from the Core this executable was built for (cmake/core_digest.cmake,
// vantrel_with_core), which links this file into the executable; the client library has none.
#include "core_digest_value.hpp"

namespace vantrel::client {

std::string_view built_core_sha256() { return EXPECTED_CORE_SHA256; }

} // namespace vantrel::client
