#include "client/program.hpp"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "base/system.hpp"

namespace vantrel::client {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the child's output and error until both end or the deadline passes; false on the
// deadline.
bool read_both_until(std::array<int, 2> fds, std::array<std::string*, 2> sinks, Clock::time_point deadline) {
    std::array<pollfd, 2> polled{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
    int open = 2;
    std::array<char, 4096> buffer;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const Result<int> ready = sys::poll(polled, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (!ready) {
            // Interrupted or out of memory: whatever came so far is all there is.
            return true;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) {
                continue;
            }
            const Result<std::size_t> got = sys::read(polled[i].fd, buffer);
            if (got && *got > 0) {
                sinks[i]->append(buffer.data(), *got);
            } else {
                polled[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

} // namespace

Result<ProgramOutcome> run_program_within(std::string_view program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    ChildPlan plan;
    plan.program = std::string(program);
    plan.arguments = args;
    UniqueFd null_fd = TRY(sys::open("/dev/null", O_RDONLY));
    sys::Pipe out = TRY(sys::pipe());
    sys::Pipe err = TRY(sys::pipe());
    plan.standard_fds = {null_fd.get(), out.write_end.get(), err.write_end.get()};
    const pid_t pid = TRY(spawn(plan));
    // Only the child may hold the write ends now, or the reads below would never end.
    out.write_end.reset();
    err.write_end.reset();
    null_fd.reset();

    ProgramOutcome outcome;
    if (!read_both_until({out.read_end.get(), err.read_end.get()}, {&outcome.standard_output, &outcome.standard_error},
                         deadline)) {
        (void)sys::kill(pid, SIGKILL);
        (void)wait_for_exit(pid);
        return fail(std::string(program) + " did not finish within " + describe_limit(limit));
    }
    // A child that closed its output may still run; it gets what is left of the limit.
    while (true) {
        const Result<std::optional<int>> ended = sys::waitpid(pid, WNOHANG);
        if (!ended) {
            return fail(ended.error());
        }
        if (*ended) {
            outcome.wait_status = **ended;
            return outcome;
        }
        if (Clock::now() >= deadline) {
            (void)sys::kill(pid, SIGKILL);
            (void)wait_for_exit(pid);
            return fail(std::string(program) + " did not finish within " + describe_limit(limit));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe_limit(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 != 0) {
        return std::to_string(ms) + " ms";
    }
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

} // namespace vantrel::client
