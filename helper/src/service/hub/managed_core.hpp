#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/process.hpp"
#include "base/result.hpp"

namespace vantrel {

inline constexpr std::chrono::milliseconds CORE_POLL_INTERVAL{20};
inline constexpr std::chrono::milliseconds CORE_TERMINATION_GRACE{3000};
inline constexpr std::chrono::milliseconds CORE_KILL_WAIT{1500};

// How long a start, a stop or the shutdown waits for what an ended Core left running to be
// ended, before it goes on without (a stop, the shutdown) or refuses (a start).
inline constexpr std::chrono::milliseconds LEFTOVERS_WAIT{5000};

// The Core process, held by its pid and a pidfd (`process`). `exit_status` is its wait status
// once it has been reaped, and never changes afterwards.
struct CoreChild {
    Process process;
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
    ManagedCore(std::string session, Process process)
        : session_id(std::move(session)), child{std::move(process), std::nullopt} {}

    // The wait status once the Core has ended, nothing while it runs. Before the Core is reaped,
    // what is left of its process group is killed; once it is, end_leftovers ends everything
    // it left behind (its cgroup among it). Reaps exactly this process and never blocks; a
    // failed wait (for example when something else reaped it) is the system error.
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
