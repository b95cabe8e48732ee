/*
 * Exposes the version and helper path fixed at build time as functions.
 */
#include "client/package_facts.hpp"

namespace vantrel::client {

std::string_view package_version() { return VANTREL_PACKAGE_VERSION; }
std::string_view packaged_helper() { return VANTREL_HELPER_PATH; }

} // namespace vantrel::client
