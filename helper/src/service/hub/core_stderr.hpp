#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

#include "base/unique_fd.hpp"

namespace vantrel {

inline constexpr std::size_t CORE_STDERR_BUFFER_SIZE = 8192;
inline constexpr std::chrono::milliseconds CORE_EXIT_WATCH{1500};

// The body of the detached thread that every launched Core gets. It copies the Core's
// standard error into the helper log line by line until the stream ends. When the Core it was
// started for (`session_id`, `core_pid`) ends by itself meanwhile, it ends what is left of the
// Core's process group, logs the exit, forgets the Core and reads on to the end of the stream.
// After the stream has ended it watches for up to 1.5 s whether that Core has exited.
//
// A line that is not valid UTF-8 is logged with U+FFFD for each invalid sequence and reading
// goes on: closing the pipe instead would kill the Core with SIGPIPE at its next write.
void follow_core_stderr(std::string session_id, pid_t core_pid, UniqueFd stderr_pipe);

} // namespace vantrel
