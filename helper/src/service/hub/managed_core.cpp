#include "service/hub/managed_core.hpp"

#include <csignal>
#include <thread>

#include "base/process.hpp"
#include "base/system.hpp"
#include "service/hub/logs.hpp"

namespace vantrel {

Result<std::optional<int>> ManagedCore::poll() {
    if (child.exit_status) {
        return child.exit_status;
    }
    const siginfo_t ended = TRY(sys::waitid(P_PID, static_cast<id_t>(child.pid), WEXITED | WNOHANG | WNOWAIT));
    if (ended.si_pid == 0) {
        return std::optional<int>();
    }
    // Whatever the Core started runs with its IDs, root's effective ones among them, and may
    // hold its standard error open. Its group still has the number of the unreaped Core's pid.
    // A failure only means the group has ended already.
    (void)sys::kill(-child.pid, SIGKILL);
    child.exit_status = TRY(reap_if_ended(child.pid));
    // The rest was re-parented to the helper when the Core ended: a child that left the group
    // (setsid, setpgid), and whatever a double fork set loose.
    if (Status swept = end_adopted_children(); !swept) {
        log_message("Helper could not end what the Core left running: " + swept.error().message(), LogPriority::Error);
    }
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
    bool terminated = !core.child.exit_status && sys::pidfd_send_signal(core.child.handle.get(), SIGTERM).has_value();
    if (terminated) {
        if (TRY(core.wait_for_exit(CORE_TERMINATION_GRACE)) == CoreWait::Exited) {
            slot.reset();
            return {};
        }
    }
    if (!core.child.exit_status) {
        // A failure to send it is left to the final wait to notice.
        (void)sys::pidfd_send_signal(core.child.handle.get(), SIGKILL);
    }
    if (TRY(core.wait_for_exit(CORE_KILL_WAIT)) == CoreWait::Exited) {
        slot.reset();
        return {};
    }
    return fail("Core did not exit after termination");
}

} // namespace vantrel
