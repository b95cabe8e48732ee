#pragma once

#include "base/result.hpp"

namespace vantrel {

// Registers the running helper executable as the systemd service of the invoking user.
Status install();

// Removes the helper's own systemd registration.
Status uninstall();

} // namespace vantrel
