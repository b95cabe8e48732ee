#pragma once

#include <string_view>

namespace vantrel {

// The SHA-256 of the Core this executable was built for, as 64 lower-case hexadecimal
// characters: the one Core the helper starts, and the digest a client pings with, so that a
// helper from another build is found out. It is fixed at build time from the Core file that
// ships; the protocol library does not define it, each executable that needs it gets it from
// vantrel_with_core() (cmake/core_digest.cmake).
std::string_view expected_core_sha256();

} // namespace vantrel
