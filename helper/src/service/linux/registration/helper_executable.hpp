#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.hpp"

namespace vantrel {

// The canonical path of the running executable (from /proc/self/exe, every link resolved), as
// bytes. Fails when that file is not the program that runs, as when the helper was started
// through the dynamic loader: registering the loader would run it instead of the helper.
Result<std::string> helper_executable_path();

// Refuses an executable that cannot be written into a unit file unchanged or that systemd would
// not run (see unit_path_refusal), and one that a user other than root could replace (see
// ensure_root_controlled_chain), checked against the file /proc/self/exe names.
Status ensure_installable_executable(std::string_view executable);

struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// Refuses `path` unless only root can change what it leads to: walked from "/" through
// descriptors, no component may be a symbolic link, the file and every directory above it must
// belong to root and be writable by no one else (a sticky directory is no exception), and the
// file reached must be `expected`. Neither may the path cross a mount that is nosuid, nodev or
// FUSE, several mounts stacked on one mount point, or a mount over a directory or file that
// fails the same test, which would show through once the mount is gone.
Status ensure_root_controlled_chain(std::string_view path, FileIdentity expected);

} // namespace vantrel
