/*
 * Releases whatever Core the shared slot holds, under the slot's lock, and logs a failure or, when
 * one was running, the stop.
 */
#include "base/lock.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/managed_core.hpp"

namespace vantrel {

void release_core_on_shutdown() {
    ManagedCoreSlot& slot = MANAGED_CORE();
    auto lock = lock_surviving_poison(slot.mutex);
    // Taken before the release, which works on the slot itself, so the log line still has them
    // afterwards.
    const bool running = slot.core.has_value();
    const pid_t pid = running ? slot.core->child.pid : -1;
    const std::string session_id = running ? slot.core->session_id : std::string();
    if (Status released = release_managed_core(slot.core); !released) {
        log_message("Helper could not stop the managed Core on shutdown: " + released.error().message(), LogPriority::Error);
    } else if (running) {
        log_core_stopped_on_shutdown(pid, session_id);
    }
}

} // namespace vantrel
