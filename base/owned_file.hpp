#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace vantrel {

// Reads a small file that lies in another user's own directory tree, for a process with more
// rights than that user (root in a package script): whatever the user puts there, the read
// follows no link, never waits, and returns no byte of a file that is not the user's.
//
// `base` is a directory the caller trusts, such as "/run/user", and is opened as named.
// `relative` names the file below it one component at a time ("1000/vantrel-vpn/session").
// Each component is opened beneath the descriptor of the one before with O_NOFOLLOW and checked
// through its own descriptor: each directory is a directory of `owner`, and the file is a
// regular file of `owner` (so neither a FIFO nor a device is ever read, and a hard link to
// someone else's file is refused) of at most `most` bytes, opened without blocking. Nothing on
// a file system the user mounted is looked into: the first directory (the user's runtime
// directory, a mount of its own) is not on FUSE, and no step after it crosses a mount point.
// The errors name paths and system errors only, never what the file holds.
Result<std::string> read_owned_file(const std::string& base, std::string_view relative, uid_t owner, std::size_t most);

} // namespace vantrel
