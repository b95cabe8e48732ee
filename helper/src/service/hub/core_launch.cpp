#include "service/hub/core_launch.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/process.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "service/hub/core_stderr.hpp"

namespace vantrel {

Result<ManagedCore> launch(const VerifiedCore& verified, const HelperOwner& owner, const std::string& address,
                           const std::string& session_id) {
    sys::Pipe core_stderr = TRY(sys::pipe());

    ChildPlan plan;
    plan.program = verified.path;
    plan.arguments = {address};
    plan.ids = RealIds{owner.uid, owner.gid};
    plan.working_directory = verified.directory;
    plan.standard_fds[STDERR_FILENO] = core_stderr.write_end.get();
    // A group of its own, so that whatever the Core starts can be ended with it.
    plan.group = ProcessGroup::New;

    const pid_t pid = TRY(spawn(plan));
    // Without the helper's copy of the write end, the reader sees end of stream once the Core
    // and everything that inherited its standard error have closed it.
    core_stderr.write_end.reset();

    // The Core is an unreaped child here, so its pid is still its own: the handles opened now
    // name the Core for good. One is the record's, the other the reader's.
    Result<UniqueFd> handle = sys::pidfd_open(pid);
    Result<UniqueFd> reader_handle = handle ? sys::duplicate(handle->get()) : Result<UniqueFd>(UniqueFd());
    if (!handle || !reader_handle) {
        // A Core the helper cannot hold by a handle is a failed launch: it is ended here, with
        // its group, while still unreaped.
        (void)sys::kill(-pid, SIGKILL);
        (void)wait_for_exit(pid);
        (void)end_adopted_children();
        ErrorChain error = handle ? std::move(reader_handle).error() : std::move(handle).error();
        return fail(std::move(error).context("hold the Core by a pidfd"));
    }

    try {
        std::thread(follow_core_stderr, session_id, pid, std::move(core_stderr.read_end), std::move(*reader_handle))
            .detach();
    } catch (const std::exception& error) {
        // A Core nobody reads from or watches is not left running, nor anything it started.
        // Neither step can do more than it does; the error that matters is the reader's.
        (void)sys::pidfd_send_signal(handle->get(), SIGKILL);
        (void)sys::kill(-pid, SIGKILL);
        (void)wait_for_exit(pid);
        (void)end_adopted_children();
        const auto* refused = dynamic_cast<const std::system_error*>(&error);
        return fail(
            os_error(refused ? refused->code().value() : ENOMEM).context("start the Core's standard-error reader"));
    }
    return ManagedCore(session_id, pid, std::move(*handle));
}

} // namespace vantrel
