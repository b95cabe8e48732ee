#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "base/unique_fd.hpp"

namespace vantrel {

inline constexpr std::size_t CORE_STDERR_BUFFER_SIZE = 8192;

// The body of the detached thread that every launched Core gets. It copies the Core's
// standard error into the helper log line by line until the stream ends; a line longer than
// MAX_CORE_LINE is kept cut, with a note of how much was cut, and the rest of it is read and
// dropped. When the Core it was started for (`session_id`, `core_pid`, and `core_handle`, a
// pidfd of that Core) ends, meanwhile or after the stream has ended, the reader tells the
// supervisor (CoreSupervisor::core_ended), which deals with a Core that ended by itself, and
// reads on to the end of the stream.
//
// A line that is not valid UTF-8 is logged with U+FFFD for each invalid sequence and reading
// goes on: closing the pipe instead would kill the Core with SIGPIPE at its next write.
void follow_core_stderr(std::string session_id, pid_t core_pid, UniqueFd stderr_pipe, UniqueFd core_handle);

} // namespace vantrel
