#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel {

// A cgroup of one child's own, below the cgroup the helper was given to manage, so that
// everything the child starts can be ended at once (cgroup.kill), however fast it forks.
// Dropping the value leaves the cgroup in place; end_leftovers ends and removes it.
class ChildCgroup {
public:
    // A new cgroup below the helper's own, when the helper runs in a cgroup v2 it was given to
    // manage (systemd marks a delegated one with the attribute trusted.delegate) on a kernel
    // with cgroup.kill; nothing otherwise. Fails when there is one but the new cgroup cannot be
    // made.
    static Result<std::optional<ChildCgroup>> create();

    // Its cgroup.procs, open for writing: what ChildPlan::cgroup_procs takes.
    int procs() const { return procs_.get(); }
    const std::string& path() const { return path_; }

private:
    ChildCgroup(std::string path, UniqueFd procs) : path_(std::move(path)), procs_(std::move(procs)) {}

    std::string path_;
    UniqueFd procs_;
};

// Starts the thread that keeps the helper free of leftovers: it reaps every child the helper
// adopted (a descendant whose parent ended, re-parented to the child subreaper) as soon as it
// ends, and does the work of end_leftovers. SIGCHLD must be blocked in every thread of the
// process, the caller's included, before it starts any other: the thread hears of each end by a
// signalfd. end_leftovers starts the thread too when nobody has.
Status start_leftover_keeper();

// Ends, in the background, everything that lives below the helper outside a running child of
// spawn(), and removes `cgroup`: the cgroup first, by cgroup.kill; then whatever is left below
// the helper is frozen with SIGSTOP until it stops growing, and killed, round after round until
// nothing is left. It never gives up: a process stuck in the kernel is tried again and again.
void end_leftovers(std::optional<ChildCgroup> cgroup = std::nullopt);

// Has the keeper end what the child behind `handle` (a pidfd) leaves, from the moment it ends,
// with `cgroup`: whoever notices the end later (and calls end_leftovers) finds the work begun.
void end_leftovers_when_ended(UniqueFd handle, std::optional<ChildCgroup> cgroup);

// Waits up to `limit` for every end_leftovers so far to be done; whether they are.
bool wait_for_leftovers(std::chrono::milliseconds limit);

} // namespace vantrel
