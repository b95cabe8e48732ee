#include "service/hub/managed_core.hpp"

#include <csignal>
#include <thread>

#include "base/leftovers.hpp"
#include "base/process.hpp"
#include "base/system.hpp"

namespace vantrel {

Result<std::optional<int>> ManagedCore::poll() {
    if (child.exit_status) {
        return child.exit_status;
    }
    const pid_t pid = child.process.pid();
    const siginfo_t ended = TRY(sys::waitid(P_PID, static_cast<id_t>(pid), WEXITED | WNOHANG | WNOWAIT));
    if (ended.si_pid == 0) {
        return std::optional<int>();
    }
    // Whatever the Core started runs with its IDs, root's effective ones among them, and may
    // hold its standard error open. Its group still has the number of the unreaped Core's pid.
    // A failure only means the group has ended already.
    (void)sys::kill(-pid, SIGKILL);
    child.exit_status = TRY(reap_if_ended(pid));
    // The rest (its cgroup, which the keeper of leftovers began on when the Core ended; a
    // child that left the group with setsid or setpgid, whatever a double fork set loose) is
    // ended in the background, however long it takes. The waits for leftovers after this one
    // wait for all of it.
    end_leftovers();
    return child.exit_status;
}

Result<CoreWait> ManagedCore::wait_for_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (TRY(poll())) {
            return CoreWait::Exited;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return CoreWait::TimedOut;
        }
        std::this_thread::sleep_for(CORE_POLL_INTERVAL);
    }
}

Status release_managed_core(std::optional<ManagedCore>& slot) {
    if (!slot) {
        return {};
    }
    ManagedCore& core = *slot;
    // A reaped Core is never signalled at all.
    bool terminated = !core.child.exit_status && core.child.process.signal(SIGTERM).has_value();
    if (terminated) {
        if (TRY(core.wait_for_exit(CORE_TERMINATION_GRACE)) == CoreWait::Exited) {
            slot.reset();
            return {};
        }
    }
    if (!core.child.exit_status) {
        // A failure to send it is left to the final wait to notice.
        (void)core.child.process.signal(SIGKILL);
    }
    if (TRY(core.wait_for_exit(CORE_KILL_WAIT)) == CoreWait::Exited) {
        slot.reset();
        return {};
    }
    return fail("Core did not exit after termination");
}

} // namespace vantrel
