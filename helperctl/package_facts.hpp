#pragma once

namespace vantrel::ctl {

// Both come from packaging/package_facts.cmake, so the messages name the helper the package
// installs and the version it carries.
inline constexpr const char* PACKAGE_VERSION = VANTREL_PACKAGE_VERSION;
inline constexpr const char* PACKAGED_HELPER = VANTREL_HELPER_PATH;

} // namespace vantrel::ctl
