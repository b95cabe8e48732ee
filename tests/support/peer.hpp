#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.hpp"

namespace vantrel::testing {

// Connects to the Unix socket at `path` from a child process running under `uid` and `gid`,
// and hands the connected descriptor back; the kernel records the child's credentials as the
// peer's. An invalid descriptor means connect failed.
UniqueFd connect_as(std::uint32_t uid, std::uint32_t gid, const std::string& path);

// True when the peer closed the connection without sending a byte.
bool closed_without_reply(int fd);

} // namespace vantrel::testing
