#include "service/hub/core_supervisor.hpp"

#include "base/exit_status.hpp"
#include "base/leftovers.hpp"
#include "base/lock.hpp"
#include "service/hub/core_launch.hpp"
#include "service/hub/core_verification.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"

namespace vantrel {

namespace {

// The client gets the error with its causes, and the errno of the system call that failed.
Reply failure_reply(std::string_view code, const ErrorChain& error, unsigned status) {
    ErrorReply reply{std::string(code), error.summary(), std::nullopt};
    if (auto errnum = error.os_error()) {
        reply.details = ErrorDetails{*errnum};
    }
    return json_response(reply, status);
}

Reply launch_failure(const ErrorChain& error) {
    log_message(error.summary(), LogPriority::Error);
    return failure_reply(client::PROCESS_LAUNCH_FAILED, error, 500);
}

} // namespace

Reply CoreSupervisor::start(const HelperOwner& owner, const StartParams& params) {
    auto lock = lock_surviving_poison(mutex_);
    if (Status released = release_managed_core(core_); !released) {
        log_message("Helper could not release the managed Core: " + released.error().summary(), LogPriority::Error);
        return failure_reply(client::CORE_STOP_FAILED, released.error(), 500);
    }
    // What the previous Core left running holds tasks a new Core may need.
    if (!wait_for_leftovers(LEFTOVERS_WAIT)) {
        const std::string text = "Helper is still ending what the previous Core left running; try again shortly";
        log_message(text, LogPriority::Error);
        return error_response(client::CORE_STOP_FAILED, text, 500);
    }
    Result<VerifiedCore> verified = verify_core();
    if (!verified) {
        return failure_reply(client::CORE_VERIFICATION_FAILED, verified.error(), 409);
    }
    Result<ManagedCore> core = launch(*verified, owner, params.address, params.session_id);
    if (!core) {
        return launch_failure(core.error());
    }
    const pid_t pid = core->child.process.pid();
    core_ = std::move(*core);
    // The verified Core, and with it the hashed file, is released only after this reply.
    return json_response(StartReply{params.session_id, static_cast<std::uint32_t>(pid)}, 200);
}

Reply CoreSupervisor::stop(const std::string& session_id) {
    auto lock = lock_surviving_poison(mutex_);
    if (!core_) {
        return json_response(StopReply{session_id, false, std::string(client::STOP_NOT_RUNNING)}, 200);
    }
    // Another session's Core is not this client's to stop.
    if (core_->session_id != session_id) {
        return json_response(StopReply{session_id, false, std::string(client::STOP_SESSION_MISMATCH)}, 409);
    }
    if (Status released = release_managed_core(core_); !released) {
        log_message("Helper could not stop the managed Core: " + released.error().summary(), LogPriority::Error);
        return failure_reply(client::CORE_STOP_FAILED, released.error(), 500);
    }
    // The Core has stopped; a stop that had to leave its leftovers to the background says so
    // in the log, and the next start waits for them.
    if (!wait_for_leftovers(LEFTOVERS_WAIT)) {
        log_message("Helper is still ending what the stopped Core left running", LogPriority::Warning);
    }
    return json_response(StopReply{session_id, true, std::nullopt}, 200);
}

void CoreSupervisor::release_on_shutdown() {
    auto lock = lock_surviving_poison(mutex_);
    const bool running = core_.has_value();
    const pid_t pid = running ? core_->child.process.pid() : -1;
    const std::string session_id = running ? core_->session_id : std::string();
    if (Status released = release_managed_core(core_); !released) {
        log_message("Helper could not stop the managed Core on shutdown: " + released.error().message(),
                    LogPriority::Error);
    } else if (running) {
        log_core_stopped_on_shutdown(pid, session_id);
    }
    if (!wait_for_leftovers(LEFTOVERS_WAIT)) {
        log_message("Helper is exiting while it still ends what the Core left running", LogPriority::Error);
    }
}

void CoreSupervisor::core_ended(const std::string& session_id, pid_t core_pid) {
    auto lock = lock_surviving_poison(mutex_);
    // A Core launched since, even under the same session, has a reader of its own.
    if (!core_ || core_->session_id != session_id || core_->child.process.pid() != core_pid) {
        return;
    }
    // The reader saw this very Core's pidfd report its end, so the poll reaps it. A failed poll
    // leaves the record to the next stop or start.
    Result<std::optional<int>> status = core_->poll();
    if (!status) {
        log_message("Core " + std::to_string(core_pid) +
                        " ended, but it could not be reaped: " + status.error().message(),
                    LogPriority::Warning);
        return;
    }
    if (!*status) {
        return;
    }
    log_message("Core exited on its own: " + exit_status_text(**status), LogPriority::Warning);
    core_.reset();
}

CoreSupervisor& MANAGED_CORE() {
    static CoreSupervisor* supervisor = new CoreSupervisor;
    return *supervisor;
}

} // namespace vantrel
