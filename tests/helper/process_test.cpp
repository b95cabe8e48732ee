#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "base/process.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

Result<ProgramOutcome> run_shell(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", script};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program("/bin/sh", args, ChildStreams::Capture);
}

TEST(RunProgram, CapturesOutputErrorAndExitStatus) {
    auto outcome = run_shell("printf 'out\\n'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->standard_output, "out\n");
    EXPECT_EQ(outcome->standard_error, "err");
    ASSERT_TRUE(WIFEXITED(outcome->wait_status));
    EXPECT_EQ(WEXITSTATUS(outcome->wait_status), 3);
}

TEST(RunProgram, PassesArgumentsVerbatim) {
    auto outcome = run_shell("printf '[%s]' \"$@\"", {"zero", "a b", "", "-g", "c\nd"});
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->standard_output, "[a b][][-g][c\nd]");
}

TEST(RunProgram, CapturedChildReadsFromNullDevice) {
    auto outcome = run_shell("readlink /proc/$$/fd/0");
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->standard_output, "/dev/null\n");
}

// A child that fills its error pipe before writing any output must not block forever.
TEST(RunProgram, DrainsBothStreamsWhateverTheOrder) {
    auto outcome = run_shell("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2");
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->standard_output.size(), 200000u);
    EXPECT_EQ(outcome->standard_error.size(), 400000u);
    EXPECT_TRUE(WIFEXITED(outcome->wait_status) && WEXITSTATUS(outcome->wait_status) == 0);
}

TEST(RunProgram, ReportsDeathBySignal) {
    auto outcome = run_shell("printf partial; kill -KILL $$");
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_EQ(outcome->standard_output, "partial");
    ASSERT_TRUE(WIFSIGNALED(outcome->wait_status));
    EXPECT_EQ(WTERMSIG(outcome->wait_status), SIGKILL);
}

TEST(RunProgram, InheritedStreamsAreNotCaptured) {
    auto outcome = run_program("/bin/sh", {"-c", "exit 4"}, ChildStreams::Inherit);
    ASSERT_TRUE(outcome) << outcome.error().report();
    EXPECT_TRUE(outcome->standard_output.empty());
    EXPECT_EQ(WEXITSTATUS(outcome->wait_status), 4);
}

TEST(RunProgram, SearchesPathAndReportsStartFailures) {
    TempDir first;
    TempDir second;
    first.write("vantrel-probe", "#!/bin/sh\necho first\n"); // not executable
    second.write_script("vantrel-probe", "echo second");
    second.write_script("vantrel-only-here", "echo \"$1\"");

    {
        // An entry that cannot be executed is passed over for a later one.
        ScopedEnv path("PATH", (first.path().string() + ":" + second.path().string()).c_str());
        auto outcome = run_program("vantrel-probe", {}, ChildStreams::Capture);
        ASSERT_TRUE(outcome) << outcome.error().report();
        EXPECT_EQ(outcome->standard_output, "second\n");

        auto named = run_program("vantrel-only-here", {"x"}, ChildStreams::Capture);
        ASSERT_TRUE(named) << named.error().report();
        EXPECT_EQ(named->standard_output, "x\n");

        auto missing = run_program("vantrel-no-such-program", {}, ChildStreams::Capture);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), os_error_text(ENOENT));
        EXPECT_EQ(missing.error().os_error(), ENOENT);
    }
    {
        // Found only where it cannot be executed: permission denied, not "not found".
        ScopedEnv path("PATH", first.path().string().c_str());
        auto denied = run_program("vantrel-probe", {}, ChildStreams::Capture);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().message(), os_error_text(EACCES));
        EXPECT_EQ(denied.error().os_error(), EACCES);
    }
    // A path with a slash is used as it is, without a search.
    auto direct = run_program((first.path() / "vantrel-probe").string(), {}, ChildStreams::Capture);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().os_error(), EACCES);
}

// A deadline ends a run that outlasts it, whether the program still writes, has closed its
// output or never had any captured, and leaves a quick run as it is.
TEST(RunProgram, DeadlineEndsAProgramThatOutlastsIt) {
    using namespace std::chrono_literals;
    struct Case {
        const char* script;
        ChildStreams streams;
    };
    const Case slow[] = {
        {"exec sleep 30", ChildStreams::Capture},
        {"exec >&- 2>&- sleep 30", ChildStreams::Capture},
        {"exec sleep 30", ChildStreams::Inherit},
    };
    for (const Case& run : slow) {
        SCOPED_TRACE(run.script);
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run_program("/bin/sh", {"-c", run.script}, run.streams, started + 200ms);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().os_error(), ETIMEDOUT);
        EXPECT_EQ(outcome.error().message(), "/bin/sh did not finish in time");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Killed and reaped: no child is left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
    auto quick = run_program("/bin/sh", {"-c", "printf done; exit 2"}, ChildStreams::Capture,
                             std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(quick) << quick.error().report();
    EXPECT_EQ(quick->standard_output, "done");
    EXPECT_EQ(WEXITSTATUS(quick->wait_status), 2);
}

bool eventually_ended(const Process& process) {
    for (int look = 0; look < 500 && !process.ended(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process.ended();
}

// What a child reports about itself on its standard output, read to its end.
std::string spawned_output(ChildPlan plan) {
    auto pipe = sys::pipe();
    if (!pipe) {
        ADD_FAILURE() << pipe.error().report();
        return "";
    }
    plan.standard_fds[STDOUT_FILENO] = pipe->write_end.get();
    auto pid = spawn(plan);
    if (!pid) {
        ADD_FAILURE() << pid.error().report();
        return "";
    }
    pipe->write_end.reset();
    // The pidfd comes with the child and names it: readable once it has ended, not before.
    EXPECT_TRUE(pid->held());
    EXPECT_FALSE(pid->ended());
    auto output = sys::read_all(pipe->read_end.get());
    EXPECT_TRUE(output);
    EXPECT_TRUE(eventually_ended(*pid));
    auto status = wait_for_exit(pid->pid());
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return output.value_or("");
}

// The helper blocks SIGTERM to read it from a descriptor; a child must not inherit that.
TEST(Spawn, AppliesThePlanAndStartsWithNothingBlocked) {
    TempDir directory;
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, nullptr), 0);

    ChildPlan plan;
    plan.program = "sh";
    // The leader of a group has the group's number as its pid.
    plan.arguments = {"-c", "leader=no; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && leader=yes; "
                            "printf '%s\\n%s\\n%s\\n%s' \"$(pwd -P)\" \"$VANTREL_PROBE\" $leader "
                            "\"$(grep SigBlk /proc/$$/status)\""};
    plan.environment = std::vector<std::string>{"VANTREL_PROBE=set by the plan", "PATH=/usr/bin:/bin"};
    plan.working_directory = directory.path().string();
    plan.group = ProcessGroup::New;
    EXPECT_EQ(spawned_output(plan), std::filesystem::canonical(directory.path()).string() +
                                        "\nset by the plan\nyes\nSigBlk:\t0000000000000000");

    plan.group = ProcessGroup::Inherit;
    EXPECT_NE(spawned_output(plan).find("\nno\n"), std::string::npos);
}

// A descriptor some library opened without close-on-exec stays behind, while the planned
// ones arrive as 0 to 2.
TEST(Spawn, StrayDescriptorDoesNotReachTheChild) {
    const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
    ASSERT_GE(stray, 100);
    ChildPlan plan;
    plan.program = "sh";
    plan.arguments = {"-c", "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo kept || echo closed"};
    const std::string output = spawned_output(plan);
    ::close(stray);
    EXPECT_EQ(output, "closed\n");
}

// The child's own ID lines: real, effective, saved and filesystem IDs, then its groups.
TEST(Spawn, ChangesIdsAsThePlanSays) {
    struct Case {
        IdChange change;
        const char* expected;
    };
    const Case cases[] = {
        {IdChange::RealOnly, "Uid:\t65534\t0\t0\t0\nGid:\t65533\t0\t0\t0\nGroups:\t7 \n"},
        {IdChange::Full, "Uid:\t65534\t65534\t65534\t65534\nGid:\t65533\t65533\t65533\t65533\nGroups:\t \n"},
    };
    // A supplementary group of this thread alone (the raw call, not the C library's that would
    // bring every thread along), which a full change must not let through.
    std::string outcome;
    std::thread([&] {
        const gid_t group = 7;
        if (::syscall(SYS_setgroups, 1, &group) != 0) {
            ADD_FAILURE() << os_error_text(errno);
            return;
        }
        for (const Case& run : cases) {
            ChildPlan plan;
            plan.program = "/bin/grep";
            plan.arguments = {"-E", "^(Uid|Gid|Groups):", "/proc/self/status"};
            plan.ids = RealIds{65534, 65533};
            plan.id_change = run.change;
            outcome += spawned_output(plan) + "|";
        }
    }).join();
    EXPECT_EQ(outcome, std::string(cases[0].expected) + "|" + cases[1].expected + "|");
}

// The signal comes when the thread that spawned the child ends, even while the process lives
// on, and it survives a full change of IDs.
TEST(Spawn, ParentDeathSignalComesWhenTheSpawningThreadEnds) {
    for (const bool drop_ids : {false, true}) {
        SCOPED_TRACE(drop_ids ? "with the IDs dropped" : "as root");
        std::optional<Process> child;
        std::thread([&] {
            ChildPlan plan;
            plan.program = "/bin/sleep";
            plan.arguments = {"30"};
            plan.parent_death_signal = SIGUSR1;
            if (drop_ids) {
                plan.ids = RealIds{65534, 65534};
                plan.id_change = IdChange::Full;
            }
            auto started = spawn(plan);
            ASSERT_TRUE(started) << started.error().report();
            EXPECT_FALSE(started->ended());
            child = std::move(*started);
        }).join();
        ASSERT_TRUE(child);
        EXPECT_TRUE(eventually_ended(*child));
        auto status = wait_for_exit(child->pid());
        ASSERT_TRUE(status) << status.error().report();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGUSR1) << *status;
    }
}

// A step that fails between the start and the exec reaches the caller as its errno, and the
// child is already reaped.
TEST(Spawn, ReportsAStepThatFailsBeforeTheExec) {
    ChildPlan plan;
    plan.program = "/bin/true";
    plan.working_directory = "/nonexistent/vantrel";
    auto pid = spawn(plan);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().os_error(), ENOENT);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
} // namespace vantrel
