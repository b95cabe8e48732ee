#include "service/hub/managed_core.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "base/system_error.hpp"

namespace vantrel {

Result<std::optional<int>> ManagedCore::poll() {
    if (child.exit_status) {
        return child.exit_status;
    }
    siginfo_t ended{};
    int looked;
    do {
        looked = ::waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    if (looked < 0) {
        return fail(last_os_error());
    }
    if (ended.si_pid == 0) {
        return std::optional<int>();
    }
    // Whatever the Core started runs with its IDs, root's effective ones among them, and may
    // hold its standard error open. The Core's zombie still holds its pid, so no other process
    // group can have taken that number yet.
    (void)::kill(-child.pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        return fail(last_os_error());
    }
    if (reaped == 0) {
        return std::optional<int>();
    }
    child.exit_status = status;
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

ManagedCoreSlot& MANAGED_CORE() {
    // Never destroyed: detached stderr readers may still look at the slot while the process
    // exits.
    static ManagedCoreSlot* slot = new ManagedCoreSlot;
    return *slot;
}

Status release_managed_core(std::optional<ManagedCore>& slot) {
    if (!slot) {
        return {};
    }
    ManagedCore& core = *slot;
    // A reaped Core's pid may already belong to another process, so it is never signalled.
    bool terminated = !core.child.exit_status && ::kill(core.child.pid, SIGTERM) == 0;
    if (terminated) {
        if (TRY(core.wait_for_exit(CORE_TERMINATION_GRACE)) == CoreWait::Exited) {
            slot.reset();
            return {};
        }
    }
    if (!core.child.exit_status) {
        // A failure to send it is left to the final wait to notice.
        (void)::kill(core.child.pid, SIGKILL);
    }
    if (TRY(core.wait_for_exit(CORE_KILL_WAIT)) == CoreWait::Exited) {
        slot.reset();
        return {};
    }
    return fail("Core did not exit after termination");
}

bool is_valid_session_id(std::string_view session_id) {
    if (session_id.size() != 32) {
        return false;
    }
    for (char c : session_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace vantrel
