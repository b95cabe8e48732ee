#include "base/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace vantrel {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

ErrorChain os_error(int errnum) { return ErrorChain(os_error_text(errnum), {}, errnum); }

ErrorChain last_os_error() { return os_error(errno); }

} // namespace vantrel
