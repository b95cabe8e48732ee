#pragma once

#include <string>

#include "base/error_chain.hpp"

namespace vantrel {

// "{description} (os error {number})", the form every system error takes in the helper.
std::string os_error_text(int errnum);

// The system error itself, carrying its errno.
ErrorChain os_error(int errnum);

// The current errno as an error.
ErrorChain last_os_error();

} // namespace vantrel
