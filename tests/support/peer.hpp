#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "base/unique_fd.hpp"

namespace vantrel::testing {

// Connects to the Unix socket at `path` from a child process running under `uid` and `gid`,
// and hands the connected descriptor back; the kernel records the child's credentials as the
// peer's. An invalid descriptor means connect failed.
UniqueFd connect_as(std::uint32_t uid, std::uint32_t gid, const std::string& path);

// Puts a Unix socket file owned by `uid` and `gid` at `path`, in place of whatever was there:
// the control socket a client names when it starts a Core. Nothing listens on it.
::testing::AssertionResult make_owned_socket_file(const std::string& path, std::uint32_t uid, std::uint32_t gid);

// True when the peer closed the connection without sending a byte.
bool closed_without_reply(int fd);

} // namespace vantrel::testing
