#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "base/process.hpp"
#include "client/diagnosis.hpp"
#include "client/session_store.hpp"

namespace vantrel::client {

// A Core that the helper service runs, as anyone may see it before the service is restarted.
struct RunningCore {
    // Held by a pidfd from the moment it was found; without one when the kernel could not give
    // one.
    Process process;
    // The control socket it was started with (its one argument).
    std::string control_socket;
    // Its session, when the remembered session is the one at that control socket.
    std::optional<std::string> session;
};

// The Core with process ID `pid`, watched from now on, with the control socket from its command
// line (empty when that cannot be read).
RunningCore core_at(pid_t pid);

// The Core the service runs now: the service's main process from systemd (within the context's
// systemctl limit), its live child from /proc, the child's argument from its command line and
// the session from `remembered`. Nothing when no Core runs or none can be found.
std::optional<RunningCore> find_running_core(const Context& context,
                                             const std::optional<RememberedSession>& remembered);

// Whether the Core found before still runs: its process has not ended, or, when it could not be
// watched, a process with its PID has the same argument.
bool still_running(const RunningCore& core);

// "PID 4711, session 0123…": what tells a Core apart, as a sentence names it in parentheses.
std::string describe_core(const RunningCore& core);

} // namespace vantrel::client
