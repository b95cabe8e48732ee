#include "service/hub/core_launch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// Everything the new process touches, prepared before the fork.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;
    int stderr_fd;
    int report_fd;
    std::uint32_t uid;
    std::uint32_t gid;
    struct sigaction default_sigpipe;
};

[[noreturn]] void report_and_exit(int report_fd, int error) {
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Only async-signal-safe calls from here to the exec; the first failure goes to the parent
// as its errno and ends the process.
[[noreturn]] void run_child(const ChildPlan& plan) {
    if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (::chdir(plan.directory) != 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (::sigaction(SIGPIPE, &plan.default_sigpipe, nullptr) != 0) {
        report_and_exit(plan.report_fd, errno);
    }
    if (int error = adopt_core_owner(plan.uid, plan.gid); error != 0) {
        report_and_exit(plan.report_fd, error);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(plan.report_fd, errno);
}

// Reads the errno the new process reports when it fails before its exec; end of stream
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

int adopt_core_owner(std::uint32_t uid, std::uint32_t gid) {
    // The raw system calls change this process only. The C library's wrappers would also try
    // to bring every other thread of the process along, machinery that has no place between
    // fork and exec.
    if (::syscall(SYS_setresgid, gid, 0, 0) != 0) {
        return errno;
    }
    if (::syscall(SYS_setresuid, uid, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

Result<ManagedCore> launch(const VerifiedCore& verified, const std::string& address, const std::string& session_id) {
    std::string program = verified.path;
    std::string argument = address;
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    Pipe core_stderr = TRY(make_pipe());

    HelperOwner core_owner = TRY(owner_from_env());

    Pipe report = TRY(make_pipe());
    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.directory = verified.directory.c_str();
    plan.stderr_fd = core_stderr.write_end.get();
    plan.report_fd = report.write_end.get();
    plan.uid = core_owner.uid;
    plan.gid = core_owner.gid;
    plan.default_sigpipe.sa_handler = SIG_DFL;
    sigemptyset(&plan.default_sigpipe.sa_mask);

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(last_os_error());
    }
    if (pid == 0) {
        run_child(plan);
    }
    // Without the helper's copy of the write end, the reader sees end of stream once the Core
    // and everything that inherited its standard error have closed it.
    core_stderr.write_end.reset();
    report.write_end.reset();

    if (int error = exec_error(report.read_end.get()); error != 0) {
        reap(pid);
        return fail(os_error(error));
    }

    try {
        std::thread(follow_core_stderr, session_id, std::move(core_stderr.read_end)).detach();
    } catch (const std::system_error& error) {
        // A Core nobody reads from or watches is not left running.
        ::kill(pid, SIGKILL);
        reap(pid);
        return fail(os_error(error.code().value()).context("start the Core's standard-error reader"));
    }
    return ManagedCore(session_id, pid);
}

} // namespace vantrel
