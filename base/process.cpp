#include "base/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/program_path.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

// The C library's own entry, which no sanitizer wraps: a wrapped clone would run the sanitizer's
// fork bookkeeping in a child that shares the helper's memory.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace vantrel {

namespace {

// The children spawn() started and nobody has reaped yet. Every other child of the helper was
// adopted: a descendant whose parent ended. The lock is held from before a child exists until
// it is recorded, so a look at the helper's children never takes a child being started for an
// adopted one.
struct SpawnedChildren {
    std::mutex mutex;
    std::set<pid_t> pids;
};

SpawnedChildren& SPAWNED() {
    // Never destroyed: a detached thread may reap a child while the process exits.
    static SpawnedChildren* children = new SpawnedChildren;
    return *children;
}

// The pids whose parent is this process, from the stat file of every process in /proc.
std::vector<pid_t> children_from_stat() {
    const std::string self = std::to_string(::getpid());
    std::vector<pid_t> children;
    Result<UniqueFd> proc = sys::open("/proc", O_RDONLY | O_DIRECTORY);
    if (!proc) {
        return children;
    }
    for (const std::string& name : sys::list_directory(proc->get()).value_or(std::vector<std::string>())) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) {
            continue;
        }
        Result<UniqueFd> stat_file = sys::open("/proc/" + name + "/stat", O_RDONLY);
        char buffer[512];
        const Result<std::size_t> got = stat_file ? sys::read(stat_file->get(), buffer) : Result<std::size_t>(0);
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the
        // fields are counted from the last ')'.
        const std::string_view stat(buffer, got ? *got : 0);
        const auto close = stat.rfind(')');
        if (close == std::string_view::npos || close + 4 >= stat.size()) {
            continue;
        }
        std::string_view rest = stat.substr(close + 4);
        if (rest.substr(0, rest.find(' ')) == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

// The children of every thread of this process, from /proc: a child belongs to the thread that
// started it, and an adopted one to the thread the kernel chose. A thread or child that ends
// while it is read is simply left out; a later look finds what is left of it.
std::vector<pid_t> children_of_helper() {
    std::vector<pid_t> children;
    Result<UniqueFd> tasks = sys::open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (!tasks) {
        return children;
    }
    for (const std::string& task : sys::list_directory(tasks->get()).value_or(std::vector<std::string>())) {
        Result<UniqueFd> list = sys::open("/proc/self/task/" + task + "/children", O_RDONLY);
        if (!list && list.error().os_error() == ENOENT && task == std::to_string(::getpid())) {
            // A kernel without the children files: the parent of every process instead.
            return children_from_stat();
        }
        if (!list) {
            continue;
        }
        std::istringstream pids(sys::read_all(list->get()).value_or(""));
        for (pid_t pid = 0; pids >> pid;) {
            children.push_back(pid);
        }
    }
    return children;
}

// A null-terminated array of pointers into `strings`, as exec takes it.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// What the child reads, as plain memory: it may call no function that could allocate or lock.
struct ChildSteps {
    char* const* candidates;
    char* const* argv;
    char* const* envp;
    const char* directory;
    int standard_fds[3];
    bool set_ids;
    bool full_id_change;
    std::uint32_t uid;
    std::uint32_t gid;
    int parent_death_signal;
    pid_t parent;
    bool new_group;
    int cgroup_procs;
    int report_fd;
};

// The kernel's own form of a signal action; only the default action is ever set with it.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// The child shares the helper's memory until its exec, like posix_spawn's, so it must not run
// code that keeps state of its own (allocators, signal tables, sanitizer interceptors).
// Everything from here to the exec is a raw system call on memory prepared beforehand.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

[[noreturn]] CHILD_CODE void report_and_exit(int report_fd, int error) {
    (void)::syscall(SYS_write, report_fd, &error, sizeof error);
    (void)::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

CHILD_CODE int set_default_action(int signal) {
    KernelSignalAction fallback{};
    fallback.handler = SIG_DFL;
    return ::syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof fallback.mask) != 0 ? errno : 0;
}

// The helper's signal handlers live in memory this process shares with it. They go back to the
// default before the signal mask is emptied, so a signal sent to this process before its exec
// can never run one of them here. The helper blocks SIGTERM and SIGINT to read them from a
// descriptor; a child that inherited that could not be stopped with SIGTERM.
CHILD_CODE int reset_signals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        KernelSignalAction current{};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.mask) != 0) {
            continue; // a signal number the kernel does not have
        }
        if (current.handler != SIG_DFL && current.handler != SIG_IGN) {
            if (int error = set_default_action(signal); error != 0) {
                return error;
            }
        }
    }
    const std::uint64_t nothing_blocked = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing_blocked, nullptr, sizeof nothing_blocked) != 0) {
        return errno;
    }
    return 0;
}

// The real IDs become the given ones while the effective and saved IDs stay 0, groups first.
// Supplementary groups are left alone. The raw system calls change this process only; the C
// library's wrappers would also try to bring every other thread of the process along,
// machinery that has no place between the start of the child and its exec.
CHILD_CODE int adopt_real_ids(std::uint32_t uid, std::uint32_t gid) {
    if (::syscall(SYS_setresgid, gid, 0, 0) != 0) {
        return errno;
    }
    if (::syscall(SYS_setresuid, uid, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

// Every ID becomes the given one and the supplementary groups go, groups first, while this
// process still may change them. Raw system calls, as above.
CHILD_CODE int drop_all_ids(std::uint32_t uid, std::uint32_t gid) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
        return errno;
    }
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0) {
        return errno;
    }
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        return errno;
    }
    return 0;
}

// The first failure goes to the parent as its errno and ends the process.
[[noreturn]] CHILD_CODE void run_child(const ChildSteps& steps) {
    // First of all: whatever happens later, this process is never outside its cgroup.
    if (steps.cgroup_procs >= 0) {
        const char self = '0';
        if (::syscall(SYS_write, steps.cgroup_procs, &self, 1) != 1) {
            report_and_exit(steps.report_fd, errno);
        }
    }
    if (int error = reset_signals(); error != 0) {
        report_and_exit(steps.report_fd, error);
    }
    if (steps.new_group && ::syscall(SYS_setpgid, 0, 0) != 0) {
        report_and_exit(steps.report_fd, errno);
    }
    for (int target = 0; target < 3; ++target) {
        const int fd = steps.standard_fds[target];
        if (fd < 0) {
            continue;
        }
        // A descriptor that already has its number only has to survive the exec.
        const long done = fd == target ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) : ::syscall(SYS_dup3, fd, target, 0);
        if (done < 0) {
            report_and_exit(steps.report_fd, errno);
        }
    }
    // Whatever a library opened without close-on-exec stays behind too. Only the flag is set:
    // the report descriptor must stay open until the exec. A kernel without the call or its flag
    // (before Linux 5.11), or a sandbox whose filter predates it (EPERM), leaves this to the
    // helper's own close-on-exec descriptors.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && errno != ENOSYS && errno != EINVAL &&
        errno != EPERM) {
        report_and_exit(steps.report_fd, errno);
    }
    if (steps.directory != nullptr && ::syscall(SYS_chdir, steps.directory) != 0) {
        report_and_exit(steps.report_fd, errno);
    }
    // An ignored SIGPIPE would outlive the exec, and a child that writes to a closed pipe
    // expects to end.
    if (int error = set_default_action(SIGPIPE); error != 0) {
        report_and_exit(steps.report_fd, error);
    }
    if (steps.set_ids) {
        const int error =
            steps.full_id_change ? drop_all_ids(steps.uid, steps.gid) : adopt_real_ids(steps.uid, steps.gid);
        if (error != 0) {
            report_and_exit(steps.report_fd, error);
        }
    }
    // After the IDs: the kernel forgets a parent-death signal when the effective IDs change.
    if (steps.parent_death_signal != 0) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(steps.parent_death_signal), 0UL, 0UL,
                      0UL) != 0) {
            report_and_exit(steps.report_fd, errno);
        }
        // The parent may have ended before the request took hold; no signal would come then.
        if (::syscall(SYS_getppid) != steps.parent) {
            report_and_exit(steps.report_fd, ESRCH);
        }
    }
    int error = ENOENT;
    bool saw_eacces = false;
    for (char* const* candidate = steps.candidates; *candidate != nullptr; ++candidate) {
        (void)::syscall(SYS_execve, *candidate, steps.argv, steps.envp);
        error = errno;
        if (error == EACCES) {
            saw_eacces = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    // Like execvp: a program found but not runnable outranks one not found further on.
    report_and_exit(steps.report_fd, saw_eacces && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

CHILD_CODE int child_entry(void* steps) { run_child(*static_cast<const ChildSteps*>(steps)); }

// Reads the errno the child reported when it failed before its exec; end of stream (the
// close-on-exec write end went away with a successful exec) means none.
int exec_error(int report_fd) {
    int error = 0;
    const Result<std::size_t> got = sys::read(report_fd, {reinterpret_cast<char*>(&error), sizeof error});
    return got && *got == sizeof error ? error : 0;
}

enum class Reading {
    Ended,
    PastDeadline,
};

// Milliseconds for a poll that must return by `deadline`; -1 (no limit) without one. Never
// more than a minute, so a far deadline fits.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Copies the child's standard output and error until both have ended or `deadline` has passed;
// a stream that fails to read counts as ended.
Result<Reading> read_both(int out_fd, int err_fd, std::string& out, std::string& err,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            return Reading::PastDeadline;
        }
        TRY(sys::poll(fds, poll_timeout(deadline)));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const Result<std::size_t> got = sys::read(fds[i].fd, buffer);
            if (got && *got > 0) {
                sinks[i]->append(buffer, *got);
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return Reading::Ended;
}

// Waits for the child until `deadline`: its wait status, or nothing once the deadline has
// passed. A child that closed its output may still run; it has what is left of the time.
Result<std::optional<int>> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (std::optional<int> status = TRY(reap_if_ended(pid))) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::optional<int>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reaps a child whose run has failed; one with a deadline is killed first, so that the reap
// cannot outlast it.
void end_failed_run(pid_t pid, bool has_deadline) {
    if (has_deadline) {
        (void)sys::kill(pid, SIGKILL);
    }
    (void)wait_for_exit(pid);
}

ErrorChain past_deadline(std::string_view program) {
    return ErrorChain(std::string(program) + " did not finish in time", {}, ETIMEDOUT);
}

// The stack the child runs on until its exec; run_child needs a few hundred bytes of it.
constexpr std::size_t CHILD_STACK_SIZE = 128 * 1024;

// Memory for the child's stack, unmapped when dropped.
class ChildStack {
public:
    ChildStack()
        : base_(::mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1,
                       0)) {}
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base_ != MAP_FAILED) {
            ::munmap(base_, CHILD_STACK_SIZE);
        }
    }
    bool valid() const { return base_ != MAP_FAILED; }
    // Stacks grow down: the child starts at the end.
    void* top() const { return static_cast<char*>(base_) + CHILD_STACK_SIZE; }

private:
    void* base_;
};

// The child is started as vfork starts one, but on a stack of its own: it shares the helper's
// memory and this thread waits until it has exec'd or ended, so no copy of the helper's address
// space is made for a process that replaces it at once. Its pidfd comes with it (CLONE_PIDFD),
// before anything could reap it. Every signal stays blocked in this thread meanwhile, so the
// child starts with all of them blocked until it has put the handlers back to the default.
Result<Process> start_child(const ChildSteps& steps) {
    ChildStack stack;
    if (!stack.valid()) {
        return fail(last_os_error());
    }
    sigset_t all;
    sigfillset(&all);
    const sigset_t helper_mask = TRY(sys::set_signal_mask(SIG_SETMASK, all));
    SpawnedChildren& spawned = SPAWNED();
    std::unique_lock record(spawned.mutex);
    int handle = -1;
    const pid_t pid = __clone(child_entry, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                              const_cast<ChildSteps*>(&steps), &handle);
    const int spawn_error = errno;
    // Putting back a mask that was in force a moment ago cannot fail.
    (void)sys::set_signal_mask(SIG_SETMASK, helper_mask);
    if (pid < 0) {
        return fail(os_error(spawn_error));
    }
    spawned.pids.insert(pid);
    return Process(pid, UniqueFd(handle));
}

} // namespace

Result<Process> spawn(const ChildPlan& plan) {
    std::vector<std::string> candidates = program_candidates(plan.program);
    std::vector<char*> candidate_pointers = pointers_to(candidates);
    std::vector<std::string> arguments{plan.program};
    arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<std::string> environment = plan.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp = pointers_to(environment);
    sys::Pipe report = TRY(sys::pipe());

    ChildSteps steps{};
    steps.candidates = candidate_pointers.data();
    steps.argv = argv.data();
    steps.envp = plan.environment ? envp.data() : environ;
    steps.directory = plan.working_directory.empty() ? nullptr : plan.working_directory.c_str();
    for (std::size_t i = 0; i < plan.standard_fds.size(); ++i) {
        steps.standard_fds[i] = plan.standard_fds[i];
    }
    steps.set_ids = plan.ids.has_value();
    steps.full_id_change = plan.id_change == IdChange::Full;
    steps.uid = plan.ids ? plan.ids->uid : 0;
    steps.gid = plan.ids ? plan.ids->gid : 0;
    steps.new_group = plan.group == ProcessGroup::New;
    steps.cgroup_procs = plan.cgroup_procs;
    steps.parent_death_signal = plan.parent_death_signal;
    steps.parent = ::getpid();
    steps.report_fd = report.write_end.get();

    Process child = TRY(start_child(steps));
    report.write_end.reset();
    if (int error = exec_error(report.read_end.get()); error != 0) {
        // The child never ran the program; the error that matters is why.
        (void)wait_for_exit(child.pid());
        return fail(os_error(error));
    }
    return child;
}

Process Process::watch(pid_t pid) {
    Result<UniqueFd> handle = sys::pidfd_open(pid);
    return Process(pid, handle ? std::move(*handle) : UniqueFd());
}

Status Process::signal(int number) const {
    if (!held()) {
        return fail(os_error(ESRCH));
    }
    return sys::pidfd_send_signal(handle(), number);
}

bool Process::ended() const {
    if (!held()) {
        return true;
    }
    pollfd watched{handle(), POLLIN, 0};
    const Result<int> ready = sys::poll(std::span<pollfd>(&watched, 1), 0);
    return ready && *ready > 0;
}

Result<UniqueFd> Process::duplicate_handle() const {
    if (!held()) {
        return fail(os_error(EBADF));
    }
    return sys::duplicate(handle());
}

Result<int> wait_for_exit(pid_t pid) {
    // Without WNOWAIT's reap, the child stays the helper's own while the wait blocks.
    TRY(sys::waitid(P_PID, static_cast<id_t>(pid), WEXITED | WNOWAIT));
    return TRY(reap_if_ended(pid)).value_or(0);
}

Result<std::optional<int>> reap_if_ended(pid_t pid) {
    SpawnedChildren& spawned = SPAWNED();
    auto lock = std::lock_guard(spawned.mutex);
    std::optional<int> status = TRY(sys::waitpid(pid, WNOHANG));
    if (status) {
        spawned.pids.erase(pid);
    }
    return status;
}

std::set<pid_t> spawned_children() {
    SpawnedChildren& spawned = SPAWNED();
    auto lock = std::lock_guard(spawned.mutex);
    return spawned.pids;
}

void reap_adopted_children() {
    SpawnedChildren& spawned = SPAWNED();
    // Held throughout, so that no child of spawn() can be started, recorded or reaped while
    // the look takes every other child for an adopted one.
    auto lock = std::lock_guard(spawned.mutex);
    for (pid_t pid : children_of_helper()) {
        if (!spawned.pids.contains(pid)) {
            // Fails only once the child has been reaped already.
            (void)sys::waitid(P_PID, static_cast<id_t>(pid), WEXITED | WNOHANG);
        }
    }
}

Result<ProgramOutcome> run_program(std::string_view program, const std::vector<std::string>& args, ChildStreams streams,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    ChildPlan plan;
    plan.program = std::string(program);
    plan.arguments = args;
    UniqueFd null_fd;
    sys::Pipe out;
    sys::Pipe err;
    if (streams == ChildStreams::Capture) {
        null_fd = TRY(sys::open("/dev/null", O_RDONLY));
        out = TRY(sys::pipe());
        err = TRY(sys::pipe());
        plan.standard_fds = {null_fd.get(), out.write_end.get(), err.write_end.get()};
    }
    const Process child = TRY(spawn(plan));
    const pid_t pid = child.pid();
    // Only the child may hold the write ends now, or the reads below would never end.
    out.write_end.reset();
    err.write_end.reset();
    null_fd.reset();

    ProgramOutcome outcome;
    if (streams == ChildStreams::Capture) {
        Result<Reading> read = read_both(out.read_end.get(), err.read_end.get(), outcome.standard_output,
                                         outcome.standard_error, deadline);
        if (!read || *read == Reading::PastDeadline) {
            // The read error is the one to report; the child is only ended.
            end_failed_run(pid, deadline.has_value());
            return fail(read ? past_deadline(program) : std::move(read).error());
        }
    }
    if (!deadline) {
        outcome.wait_status = TRY(wait_for_exit(pid));
        return outcome;
    }
    std::optional<int> status = TRY(wait_until(pid, *deadline));
    if (!status) {
        end_failed_run(pid, true);
        return fail(past_deadline(program));
    }
    outcome.wait_status = *status;
    return outcome;
}

} // namespace vantrel
