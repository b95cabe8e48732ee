#include "base/process.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system_error.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vantrel {

namespace {

// The places execvp would try, in its order.
std::vector<std::string> candidate_paths(std::string_view program) {
    if (program.find('/') != std::string_view::npos) {
        return {std::string(program)};
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> candidates;
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate(dir.empty() ? "." : dir);
        candidate += '/';
        candidate += program;
        candidates.push_back(std::move(candidate));
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return candidates;
}

Result<std::array<UniqueFd, 2>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(last_os_error());
    }
    return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Between fork and exec only async-signal-safe calls run.
[[noreturn]] void exec_child(const std::vector<std::string>& candidates, char* const* argv, int stdin_fd, int stdout_fd,
                             int stderr_fd, int report_fd) {
    auto report = [&](int error) {
        ssize_t ignored = ::write(report_fd, &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    };
    if (stdin_fd >= 0 && ::dup2(stdin_fd, 0) < 0) {
        report(errno);
    }
    if (stdout_fd >= 0 && ::dup2(stdout_fd, 1) < 0) {
        report(errno);
    }
    if (stderr_fd >= 0 && ::dup2(stderr_fd, 2) < 0) {
        report(errno);
    }
    int error = ENOENT;
    bool saw_eacces = false;
    for (const auto& candidate : candidates) {
        ::execve(candidate.c_str(), argv, environ);
        error = errno;
        if (error == EACCES) {
            saw_eacces = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    report(saw_eacces && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
    ::_exit(127);
}

Status read_both(UniqueFd out_fd, UniqueFd err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error());
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return {};
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(last_os_error());
        }
    }
    return status;
}

} // namespace

Result<ProgramOutcome> run_program(std::string_view program, const std::vector<std::string>& args,
                                   ChildStreams streams) {
    // Everything the child needs is built before the fork.
    const std::vector<std::string> candidates = candidate_paths(program);
    std::string program_name(program);
    std::vector<std::string> owned_args(args);
    std::vector<char*> argv;
    argv.push_back(program_name.data());
    for (auto& arg : owned_args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    auto [report_read, report_write] = TRY(make_pipe());
    UniqueFd null_fd, out_read, out_write, err_read, err_write;
    if (streams == ChildStreams::Capture) {
        null_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_fd.valid()) {
            return fail(last_os_error());
        }
        auto out_pipe = TRY(make_pipe());
        auto err_pipe = TRY(make_pipe());
        out_read = std::move(out_pipe[0]);
        out_write = std::move(out_pipe[1]);
        err_read = std::move(err_pipe[0]);
        err_write = std::move(err_pipe[1]);
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(last_os_error());
    }
    if (pid == 0) {
        exec_child(candidates, argv.data(), null_fd.get(), out_write.get(), err_write.get(), report_write.get());
    }
    report_write.reset();
    out_write.reset();
    err_write.reset();

    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);

    ProgramOutcome outcome;
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        // The child never ran the program; reap it and report why.
        (void)wait_for(pid);
        return fail(os_error(exec_error));
    }
    if (streams == ChildStreams::Capture) {
        Status read = read_both(std::move(out_read), std::move(err_read), outcome.standard_output,
                                outcome.standard_error);
        if (!read) {
            (void)wait_for(pid);
            return fail(std::move(read).error());
        }
    }
    outcome.wait_status = TRY(wait_for(pid));
    return outcome;
}

} // namespace vantrel
