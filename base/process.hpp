#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"

namespace vantrel {

enum class ProcessGroup {
    // The child stays in the helper's process group.
    Inherit,
    // The child leads a new group, so that whatever it starts can be ended with it.
    New,
};

// The real user and group IDs a child runs with; its effective and saved IDs stay root's.
struct RealIds {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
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
    // The helper's own when empty.
    std::string working_directory;
    // The descriptors that become the child's 0, 1 and 2; -1 leaves the helper's in place.
    // Every descriptor above 2 is made close-on-exec in the child, so it gets these only.
    std::array<int, 3> standard_fds{-1, -1, -1};
    ProcessGroup group = ProcessGroup::Inherit;
};

// Starts the child: its signal handlers are back at the default and nothing is blocked when it
// runs `program`. Fails with the errno of the step that failed, in the helper or in the child
// before its exec; such a child has been reaped. The child counts as the helper's own until one
// of the two functions below reaps it.
Result<pid_t> spawn(const ChildPlan& plan);

// Waits until the child ends and reaps it; returns its wait status.
Result<int> wait_for_exit(pid_t pid);

// Reaps the child if it has ended, without blocking: its wait status, or nothing while it runs.
Result<std::optional<int>> reap_if_ended(pid_t pid);

// Once the helper is a child subreaper (sys::set_child_subreaper), whatever its children leave
// running when they end is re-parented to the helper. This ends all of it: every child of the
// helper that spawn() did not start is killed through a pidfd, together with its process group
// unless that is the helper's own, and reaped; the look is repeated until none is left, so a
// process that forks or double-forks while being killed is caught in a later round. Fails when
// some are still there after `limit` (a process stuck in the kernel).
Status end_adopted_children(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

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
