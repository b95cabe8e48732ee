#pragma once

#include <string>

#include "base/result.hpp"

namespace vantrel {

// The lower-case hexadecimal SHA-256 of everything readable from `fd`, read from its current
// offset to the end through one 4096-byte buffer.
Result<std::string> sha256_hex(int fd);

} // namespace vantrel
