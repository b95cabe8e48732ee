/*
 * Both commands fail at once with a fixed message and change nothing.
 */
#include "service/linux/registration/registration.hpp"

namespace vantrel {

Status install() { return fail("install is not available in this build"); }

Status uninstall() { return fail("uninstall is not available in this build"); }

} // namespace vantrel
