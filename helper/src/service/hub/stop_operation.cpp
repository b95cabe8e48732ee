/*
 * Answers a stop request by checking its session ID, then, under the slot's lock, comparing it
 * with the held Core's and releasing that Core on a match.
 */
#include "base/lock.hpp"
#include "service/hub/core_operations.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {

Reply stop_operation(const StopParams& params) {
    if (!is_valid_session_id(params.session_id)) {
        return error_response("invalidRequest", "invalid Core session ID", 400);
    }
    ManagedCoreSlot& slot = MANAGED_CORE();
    // Held through the reply, so a start cannot swap in another Core between the comparison and
    // the release.
    auto lock = lock_surviving_poison(slot.mutex);
    // Nothing to stop is not an error: the reply is 200, where a mismatch gives 409.
    if (!slot.core) {
        return json_response(StopReply{params.session_id, false, "notRunning"}, 200);
    }
    // Another session's Core is not this client's to stop.
    if (slot.core->session_id != params.session_id) {
        return json_response(StopReply{params.session_id, false, "sessionMismatch"}, 409);
    }
    if (Status released = release_managed_core(slot.core); !released) {
        const std::string& text = released.error().message();
        log_message("Helper could not stop the managed Core: " + text, LogPriority::Error);
        return error_response("coreStopFailed", text, 500);
    }
    return json_response(StopReply{params.session_id, true, std::nullopt}, 200);
}

} // namespace vantrel
