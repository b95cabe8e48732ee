#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel {

enum class ProcessGroup {
    // The child stays in the helper's process group.
    Inherit,
    // The child leads a new group, so that whatever it starts can be ended with it.
    New,
};

// The user and group IDs a child runs with.
struct RealIds {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

enum class IdChange {
    // Only the real IDs become the given ones; the effective and saved IDs stay root's and the
    // supplementary groups are left as they are.
    RealOnly,
    // Real, effective and saved IDs all become the given ones and the supplementary groups are
    // cleared: nothing of root is left to take back.
    Full,
};

// Everything about a child that is decided before it exists.
struct ChildPlan {
    // Found through PATH unless it holds a "/"; it is also the child's argv[0].
    std::string program;
    std::vector<std::string> arguments;
    // "NAME=value" entries; the helper's own environment when there are none.
    std::optional<std::vector<std::string>> environment;
    // The helper's own when there are none.
    std::optional<RealIds> ids;
    IdChange id_change = IdChange::RealOnly;
    // The helper's own when empty.
    std::string working_directory;
    // The descriptors that become the child's 0, 1 and 2; -1 leaves the helper's in place.
    // Every descriptor above 2 is made close-on-exec in the child, so it gets these only.
    std::array<int, 3> standard_fds{-1, -1, -1};
    ProcessGroup group = ProcessGroup::Inherit;
    // A cgroup.procs file open for writing, or -1: the child moves itself into that cgroup
    // before it runs `program`, so that nothing it starts is ever outside it.
    int cgroup_procs = -1;
    // A signal the child gets when the thread that spawned it ends (the kernel ties it to the
    // thread, not the process), or 0 for none. A child whose parent has ended before it could
    // ask for it ends at once instead of running on unwatched.
    int parent_death_signal = 0;
};

// A process held by its pid and by a pidfd: the pid is what waits and the log name, the pidfd
// what every signal goes through, so that a signal never reaches a later owner of the pid.
class Process {
public:
    Process() = default;
    Process(pid_t pid, UniqueFd handle) : pid_(pid), handle_(std::move(handle)) {}

    // A process that is not this one's child, held from now on. Without a pidfd when the kernel
    // gave none (it has ended already): such a value names the pid alone.
    static Process watch(pid_t pid);

    pid_t pid() const { return pid_; }
    // The pidfd; -1 when there is none.
    int handle() const { return handle_.get(); }
    bool held() const { return handle_.valid(); }

    // Through the pidfd; ESRCH when there is none or the process has been reaped.
    Status signal(int number) const;

    // Whether the process has ended: its pidfd is readable. One without a pidfd counts as ended.
    bool ended() const;

    // A second pidfd of the same process, for a watcher of its own.
    Result<UniqueFd> duplicate_handle() const;

private:
    pid_t pid_ = 0;
    UniqueFd handle_;
};

// Starts the child: its signal handlers are back at the default and nothing is blocked when it
// runs `program`. Fails with the errno of the step that failed, in the helper or in the child
// before its exec; such a child has been reaped. The pidfd comes with the child itself
// (CLONE_PIDFD), so it names this very process for good. The child counts as the helper's own
// until one of the two functions below reaps it.
Result<Process> spawn(const ChildPlan& plan);

// Waits until the child ends and reaps it; returns its wait status.
Result<int> wait_for_exit(pid_t pid);

// Reaps the child if it has ended, without blocking: its wait status, or nothing while it runs.
Result<std::optional<int>> reap_if_ended(pid_t pid);

// The children spawn() started that nobody has reaped yet.
std::set<pid_t> spawned_children();

// Once the helper is a child subreaper (sys::set_child_subreaper), whatever its children leave
// running when they end is re-parented to it. This reaps each such adopted child that has ended,
// without blocking; a child of spawn() is left to its owner.
void reap_adopted_children();

enum class ChildStreams {
    // The child shares the helper's standard input, output and error.
    Inherit,
    // Standard input is /dev/null; standard output and error are captured.
    Capture,
};

struct ProgramOutcome {
    int wait_status = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` (found through PATH unless it holds a "/") with `args` and waits for it.
// Fails with the system error when it cannot be started or waited for. With a `deadline`, a
// program still running then is killed and reaped, and the run fails with ETIMEDOUT as its
// system error.
Result<ProgramOutcome> run_program(std::string_view program, const std::vector<std::string>& args, ChildStreams streams,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace vantrel
