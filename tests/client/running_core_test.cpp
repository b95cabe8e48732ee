#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "client/running_core.hpp"

// Whether a Core seen before a restart was ended by it.
namespace vantrel::client {
namespace {

// A process whose command line does not read as a Core's, as under hidepid or an odd argument.
pid_t spawn_sleeper() {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, nullptr), 0);
    return pid;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(RunningCore, AWatchedCoreIsStoppedOnlyOnceItsProcessEnded) {
    const pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    const RunningCore core = core_at(pid);
    ASSERT_TRUE(core.process.held());
    EXPECT_EQ(core.control_socket, "");
    EXPECT_TRUE(still_running(core)) << "an unreadable argument is not a stopped Core";
    end(pid);
    EXPECT_FALSE(still_running(core));
}

TEST(RunningCore, AnUnwatchedCoreIsJudgedByItsCommandLine) {
    const pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    RunningCore core;
    core.process = Process(pid, UniqueFd());
    core.control_socket = "/tmp/QuorvexSocket_7.sock";
    EXPECT_FALSE(still_running(core)) << "the process at that PID is not this Core";
    end(pid);
}

} // namespace
} // namespace vantrel::client
