#include "service/hub/core_launch.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "service/hub/core_stderr.hpp"

extern char** environ;

namespace vantrel {

namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(last_os_error());
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the new process touches, prepared before it exists.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;
    int stderr_fd;
    int report_fd;
    std::uint32_t uid;
    std::uint32_t gid;
    sigset_t signal_mask;
};

// The kernel's own form of a signal action; only the default action is ever set with it.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// The new process shares the helper's memory until its exec, like posix_spawn's, so it must not
// run code that keeps state of its own (allocators, signal tables, sanitizer interceptors).
// Everything from here to the exec is a raw system call on memory prepared beforehand.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

[[noreturn]] CHILD_CODE void report_and_exit(int report_fd, int error) {
    (void)::syscall(SYS_write, report_fd, &error, sizeof error);
    (void)::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The helper's signal handlers live in memory this process shares with it. They go back to the
// default before the Core's own signal mask (nothing blocked) is set, so a signal sent to this
// process before its exec can never run one of them here.
CHILD_CODE int reset_signals(const sigset_t& mask) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        KernelSignalAction current{};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.mask) != 0) {
            continue; // a signal number the kernel does not have
        }
        if (current.handler != SIG_DFL && current.handler != SIG_IGN) {
            KernelSignalAction fallback{};
            fallback.handler = SIG_DFL;
            if (::syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof fallback.mask) != 0) {
                return errno;
            }
        }
    }
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof(std::uint64_t)) != 0) {
        return errno;
    }
    return 0;
}

// The first failure goes to the parent as its errno and ends the process.
[[noreturn]] CHILD_CODE void run_child(const ChildPlan& plan) {
    if (int error = reset_signals(plan.signal_mask); error != 0) {
        report_and_exit(plan.report_fd, error);
    }
    // A group of its own, so that whatever the Core starts can be ended with it.
    if (::syscall(SYS_setpgid, 0, 0) != 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (::syscall(SYS_dup2, plan.stderr_fd, STDERR_FILENO) < 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (::syscall(SYS_chdir, plan.directory) != 0) {
        report_and_exit(plan.report_fd, errno);
    }
    KernelSignalAction default_sigpipe{};
    default_sigpipe.handler = SIG_DFL;
    if (::syscall(SYS_rt_sigaction, SIGPIPE, &default_sigpipe, nullptr, sizeof default_sigpipe.mask) != 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (int error = adopt_core_owner(plan.uid, plan.gid); error != 0) {
        report_and_exit(plan.report_fd, error);
    }
    (void)::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    report_and_exit(plan.report_fd, errno);
}

// Starts the new process with vfork: it borrows the helper's memory and this thread's stack,
// and this thread waits until it has exec'd or ended, so no copy of the helper's address space
// is made for a process that replaces it at once. Every signal stays blocked in this thread
// meanwhile, so the new process starts with all of them blocked until it has put the handlers
// back to the default.
Result<pid_t> spawn(ChildPlan& plan) {
    sigset_t all;
    sigfillset(&all);
    sigset_t helper_mask;
    if (int error = ::pthread_sigmask(SIG_SETMASK, &all, &helper_mask); error != 0) {
        return fail(os_error(error));
    }
    // The helper blocks SIGTERM and SIGINT to read them from a descriptor; the Core must not
    // inherit that, or it could not be stopped with SIGTERM.
    sigemptyset(&plan.signal_mask);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        run_child(plan);
    }
    const int spawn_error = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &helper_mask, nullptr);
    if (pid < 0) {
        return fail(os_error(spawn_error));
    }
    return pid;
}

// Reads the errno the new process reported when it failed before its exec; end of stream
// (the close-on-exec write end went away with a successful exec) means none.
int exec_error(int report_fd) {
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report_fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

CHILD_CODE int adopt_core_owner(std::uint32_t uid, std::uint32_t gid) {
    // The raw system calls change this process only. The C library's wrappers would also try
    // to bring every other thread of the process along, machinery that has no place between
    // the start of the new process and its exec.
    if (::syscall(SYS_setresgid, gid, 0, 0) != 0) {
        return errno;
    }
    if (::syscall(SYS_setresuid, uid, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

Result<ManagedCore> launch(const VerifiedCore& verified, const HelperOwner& owner, const std::string& address,
                           const std::string& session_id) {
    std::string program = verified.path;
    std::string argument = address;
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    Pipe core_stderr = TRY(make_pipe());

    Pipe report = TRY(make_pipe());
    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.directory = verified.directory.c_str();
    plan.stderr_fd = core_stderr.write_end.get();
    plan.report_fd = report.write_end.get();
    plan.uid = owner.uid;
    plan.gid = owner.gid;

    const pid_t pid = TRY(spawn(plan));
    // Without the helper's copy of the write end, the reader sees end of stream once the Core
    // and everything that inherited its standard error have closed it.
    core_stderr.write_end.reset();
    report.write_end.reset();

    if (int error = exec_error(report.read_end.get()); error != 0) {
        reap(pid);
        return fail(os_error(error));
    }

    try {
        std::thread(follow_core_stderr, session_id, pid, std::move(core_stderr.read_end)).detach();
    } catch (const std::exception& error) {
        // A Core nobody reads from or watches is not left running, nor anything it started.
        (void)::kill(-pid, SIGKILL);
        reap(pid);
        const auto* refused = dynamic_cast<const std::system_error*>(&error);
        return fail(os_error(refused ? refused->code().value() : ENOMEM).context("start the Core's standard-error reader"));
    }
    return ManagedCore(session_id, pid);
}

} // namespace vantrel
