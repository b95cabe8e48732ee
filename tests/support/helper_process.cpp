/*
 * Forks and execs the helper with its output on two pipes, then follows it by polling rather than
 * blocking. Both wait_for_socket() and wait() may reap the child; whichever does records the wait
 * status in status_ and sets reaped_, so that later calls and the destructor leave the pid alone.
 * Output moves from the pipes into out_ and err_ while wait() runs, so the captured text is read
 * after it. run_helper() chains these steps for a helper that ends by itself.
 */
#include "helper_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vantrel::testing {

std::string helper_binary() {
    // A set variable wins over the compiled-in path, even when its value is empty.
    if (const char* from_env = std::getenv("VANTREL_HELPER_BINARY")) {
        return from_env;
    }
#ifdef HELPER_BINARY
    return HELPER_BINARY;
#else
    // execv() does no PATH search, so this name is resolved against the working directory.
    return "helper";
#endif
}

HelperProcess::HelperProcess(const HelperLaunch& launch) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    out_pipe_.reset(out[0]);
    err_pipe_.reset(err[0]);
    // The parent's write ends close when the constructor returns; while they stayed open, the read
    // ends could not reach end of file.
    UniqueFd out_write(out[1]);
    UniqueFd err_write(err[1]);

    const std::string binary = launch.binary.empty() ? helper_binary() : launch.binary;
    std::vector<std::string> argv_storage{binary};
    argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    // argv points into argv_storage, so the strings must all be in place first: a later insertion
    // could move them.
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_write.get(), 1);
        ::dup2(err_write.get(), 2);
        // Start the helper with descriptors 0 to 2 only, as systemd does: whatever the test
        // runner left open must not reach the helper or the Cores it starts.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Applied after the fork, so the test's own environment stays unchanged.
        for (const auto& [name, value] : launch.env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The single-entry list replaces the supplementary groups inherited from the test runner.
        // A failure exits with 126, a failed exec with 127, which wait() reports encoded as 127 <<
        // 8 = 32512.
        if (launch.gid) {
            gid_t groups[] = {*launch.gid};
            if (::setgroups(1, groups) != 0 || ::setresgid(*launch.gid, *launch.gid, *launch.gid) != 0) {
                ::_exit(126);
            }
        }
        if (launch.max_open_files) {
            rlimit limit{*launch.max_open_files, *launch.max_open_files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
}

HelperProcess::~HelperProcess() {
    // Once reaped, the pid may belong to another process, so only an unreaped child is killed and
    // collected.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void HelperProcess::signal(int number) const { ::kill(pid_, number); }

bool HelperProcess::wait_for_socket(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that ended early can be reaped only once, so its status is kept for wait() to
        // return.
        if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        // Each attempt uses a fresh socket, and success needs a listener, not just the file. The
        // probe closes on return, so the helper sees one connection without data.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Takes what is ready without blocking. With 10000 bytes waiting in one pipe, reads of 4096, 4096
// and 1808 follow before poll() finds nothing more.
void HelperProcess::drain_output() {
    std::vector<pollfd> fds{{out_pipe_.get(), POLLIN, 0}, {err_pipe_.get(), POLLIN, 0}};
    std::string* sinks[] = {&out_, &err_};
    char buffer[4096];
    bool more = true;
    while (more) {
        more = false;
        if (::poll(fds.data(), fds.size(), 0) <= 0) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                    more = true;
                } else {
                    // poll() skips negative descriptors, so a finished pipe drops out while the
                    // other is still read.
                    fds[i].fd = -1;
                }
            }
        }
    }
}

std::optional<int> HelperProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Draining on every round keeps a talkative helper from blocking on a full pipe and never
        // ending.
        drain_output();
        if (status_) {
            drain_output();
            return status_;
        }
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            status_ = status;
            // Collects what was written between the last drain and the exit.
            drain_output();
            return status;
        }
        // Checked after waitpid(), so even a zero limit looks once. On time-out the child keeps
        // running and wait() may be called again.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> fds;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries, which are not numbers.
        if (entry->d_name[0] != '.') {
            fds.push_back(std::stoi(entry->d_name));
        }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

HelperRun run_helper(const HelperLaunch& launch) {
    HelperProcess process(launch);
    HelperRun run;
    // A time-out gives -1 with the output so far; the destructor then kills the helper.
    run.status = process.wait().value_or(-1);
    run.out = process.standard_output();
    run.err = process.standard_error();
    return run;
}

} // namespace vantrel::testing
