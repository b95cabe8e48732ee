#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantrel {

// The canonical path of the running executable (from /proc/self/exe, every link resolved), as
// bytes.
Result<std::string> helper_executable_path();

// Refuses an executable that cannot be written into a unit file unchanged (not UTF-8, or with a
// line break), and one that a user other than root could replace: the file and its directory
// must belong to root and be writable by no one else, and so must every directory above them,
// except that a sticky directory of root's (such as /tmp) may be writable by all.
Status ensure_installable_executable(std::string_view executable);

} // namespace vantrel
