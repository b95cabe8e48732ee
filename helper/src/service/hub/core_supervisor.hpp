#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "service/hub/managed_core.hpp"
#include "service/hub/reply.hpp"
#include "service/hub/request_records.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

// The one owner of the managed Core. It holds the slot, which records at most one Core, and the
// lock that every look at it or change of it takes, with lock_surviving_poison; the order is
// this lock first, then the log's. Starts, stops, the shutdown release and the exit notices of
// the standard-error readers all go through it, and each holds the lock until it is done.
class CoreSupervisor {
public:
    // Replaces whatever Core runs with a new one for `params`, run as `owner`: the old Core is
    // released, the Core file verified and launched. The request has passed
    // check_start_request, which read `owner`.
    Reply start(const HelperOwner& owner, const StartParams& params);

    // Ends the Core of `session_id`, a valid session ID; another session's Core is not touched.
    Reply stop(const std::string& session_id);

    // Ends and forgets the Core, if any. Never fails; a failure goes to the helper log.
    void release_on_shutdown();

    // The notice of the reader of a Core (`session_id`, `core_pid`) whose pidfd reported that
    // Core's end. While the slot still records that very Core, what it left running is ended,
    // its exit logged and its record dropped; otherwise nothing happens.
    void core_ended(const std::string& session_id, pid_t core_pid);

private:
    // The tests' way in (defined by them): holding the lock, dropping a record as it is.
    friend struct CoreSupervisorAccess;

    std::mutex mutex_;
    std::optional<ManagedCore> core_;
};

// MANAGED_CORE: the process-wide supervisor, created on first use and never destroyed, since
// detached readers may still send it notices while the process exits.
CoreSupervisor& MANAGED_CORE();

} // namespace vantrel
