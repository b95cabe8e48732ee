#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The one rule by which a program named without a "/" is found. PATH's entries are tried in
// order; only absolute directories count. An empty entry, which execvp takes for the current
// directory, and a relative one would make the program depend on where the caller stands, so
// that a file planted there could run in place of pkexec or systemctl: both are passed over.
// Without PATH the search goes through /usr/local/bin, /usr/bin and /bin.
//
// The places to try, in order. A name holding a "/" is its own single place, without a search.
std::vector<std::string> program_candidates(std::string_view program);

// The first of those places that holds a regular file this process may execute: the absolute
// path (or, for a name with a "/", the name) to run. Nothing when there is none.
std::optional<std::string> find_program(std::string_view program);

} // namespace vantrel
