#include "service/hub/core_launch.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/leftovers.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "service/hub/core_stderr.hpp"
#include "service/hub/logs.hpp"

namespace vantrel {

Result<ManagedCore> launch(const VerifiedCore& verified, const HelperOwner& owner, const std::string& address,
                           const std::string& session_id) {
    sys::Pipe core_stderr = TRY(sys::pipe());

    // Where the helper has a cgroup to manage, the Core gets one of its own, so that whatever it
    // starts ends with it at once. Without one the Core still runs; its leftovers are then
    // frozen and killed one by one.
    std::optional<ChildCgroup> cgroup;
    if (Result<std::optional<ChildCgroup>> made = ChildCgroup::create()) {
        cgroup = std::move(*made);
    } else {
        log_message("Helper runs the Core without a cgroup of its own: " + made.error().message(),
                    LogPriority::Warning);
    }

    ChildPlan plan;
    plan.program = verified.path;
    plan.arguments = {address};
    plan.ids = RealIds{owner.uid, owner.gid};
    plan.working_directory = verified.directory;
    plan.standard_fds[STDERR_FILENO] = core_stderr.write_end.get();
    // A group of its own, so that whatever the Core starts can be ended with it.
    plan.group = ProcessGroup::New;
    plan.cgroup_procs = cgroup ? cgroup->procs() : -1;

    Result<Process> spawned = spawn(plan);
    if (!spawned) {
        end_leftovers(std::move(cgroup));
        return fail(std::move(spawned).error());
    }
    Process core = std::move(*spawned);
    const pid_t pid = core.pid();
    // Without the helper's copy of the write end, the reader sees end of stream once the Core
    // and everything that inherited its standard error have closed it.
    core_stderr.write_end.reset();

    // One handle for the reader, one for the keeper of leftovers, which ends what the Core left
    // the moment it ends, before any busy thread of the helper gets round to it.
    Result<UniqueFd> reader_handle = core.duplicate_handle();
    Result<UniqueFd> keeper_handle = reader_handle ? core.duplicate_handle() : Result<UniqueFd>(UniqueFd());
    if (!reader_handle || !keeper_handle) {
        // A Core nobody watches is a failed launch: it is ended here, with its group, while
        // still unreaped, and what it may have started with it.
        (void)core.signal(SIGKILL);
        (void)sys::kill(-pid, SIGKILL);
        (void)wait_for_exit(pid);
        end_leftovers(std::move(cgroup));
        ErrorChain error = reader_handle ? std::move(keeper_handle).error() : std::move(reader_handle).error();
        return fail(std::move(error).context("hold the Core by a pidfd"));
    }
    end_leftovers_when_ended(std::move(*keeper_handle), std::move(cgroup));

    try {
        std::thread(follow_core_stderr, session_id, pid, std::move(core_stderr.read_end), std::move(*reader_handle))
            .detach();
    } catch (const std::exception& error) {
        // A Core nobody reads from or watches is not left running, nor anything it started.
        // Neither step can do more than it does; the error that matters is the reader's.
        (void)core.signal(SIGKILL);
        (void)sys::kill(-pid, SIGKILL);
        (void)wait_for_exit(pid);
        end_leftovers();
        const auto* refused = dynamic_cast<const std::system_error*>(&error);
        return fail(
            os_error(refused ? refused->code().value() : ENOMEM).context("start the Core's standard-error reader"));
    }
    return ManagedCore(session_id, std::move(core));
}

} // namespace vantrel
