#pragma once

#include <string_view>

namespace vantrel::client {

// Both come from packaging/package_facts.cmake, so the messages name the helper the package
// installs and the version it carries.
std::string_view package_version();
std::string_view packaged_helper();

} // namespace vantrel::client
