#pragma once

#include <string_view>

namespace vantrel::client {

// Both come from packaging/package_facts.cmake, so the messages name the helper the package
// installs and the version it carries.
std::string_view package_version();
std::string_view packaged_helper();

// The SHA-256 of the Core that ships with this build, as 64 lower-case hexadecimal characters:
// the digest a client pings with, so that a helper from another build is found out.
std::string_view built_core_sha256();

} // namespace vantrel::client
