#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel {

inline constexpr std::chrono::milliseconds CORE_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds CORE_TERMINATION_GRACE{3000};
inline constexpr std::chrono::milliseconds CORE_KILL_WAIT{1500};

// The Core process, held by its pid and by a pidfd (`handle`) opened while it was an unreaped
// child: the pid is for waiting and for its process group, the handle for every signal to the
// Core itself. `exit_status` is its wait status once it has been reaped, and never changes
// afterwards.
struct CoreChild {
    pid_t pid = -1;
    UniqueFd handle;
    std::optional<int> exit_status;
};

enum class CoreWait {
    Exited,
    TimedOut,
};

// The record of the running Core. Dropping it only forgets the process; ending the process is
// release_managed_core's task.
class ManagedCore {
public:
    ManagedCore(std::string session, pid_t pid, UniqueFd handle)
        : session_id(std::move(session)), child{pid, std::move(handle), std::nullopt} {}

    // The wait status once the Core has ended, nothing while it runs. Before the Core is reaped,
    // what is left of its process group is killed; once it is, every process it left behind
    // (end_adopted_children). Reaps exactly this process and never blocks; a failed wait (for
    // example when something else reaped it) is the system error.
    Result<std::optional<int>> poll();

    // Polls every 20 ms until the Core has been reaped or `timeout` has passed; at least once.
    Result<CoreWait> wait_for_exit(std::chrono::milliseconds timeout);

    std::string session_id;
    CoreChild child;
};

// Ends the slot's Core: SIGTERM, up to 3 s, SIGKILL, up to 1.5 s. On success the Core has been
// reaped and the slot is empty; on failure the slot keeps it, so a later release starts over.
// The caller holds the lock of the slot (CoreSupervisor).
Status release_managed_core(std::optional<ManagedCore>& slot);

} // namespace vantrel
