#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <random>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "core_fixture.hpp"
#include "service/hub/logs.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Supervision = CoreFixture;

bool logged_with_prefix(std::string_view prefix) {
    auto lines = snapshot_logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// Whether `expected` appears in the log as consecutive lines.
bool log_has_run(const std::vector<std::string>& expected) {
    auto lines = snapshot_logs();
    return std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end();
}

TEST_F(Supervision, StopAnswersBySessionAndEndsTheCoreWithSigterm) {
    const std::string session = new_session_id();
    const std::string other = new_session_id();

    Reply malformed = stop_operation(StopParams{"ABC"});
    EXPECT_EQ(malformed.result_int(), 400u);
    EXPECT_EQ(malformed.body(), error_body("invalidRequest", "invalid Core session ID"));

    Reply idle = stop_operation(StopParams{session});
    EXPECT_EQ(idle.result_int(), 200u);
    EXPECT_EQ(idle.body(), not_stopped_body(session, "notRunning"));

    // The socket's group does not matter, only its user.
    ControlSocket root_group(OWNER_UID, 0);
    pid_t pid = started_pid(start_operation(StartParams{root_group.path(), session}), session);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually(
        [&] { return log_has("test core started: 1 argument(s): " + core_path() + " " + root_group.path()); }, 5s));

    Reply mismatch = stop_operation(StopParams{other});
    EXPECT_EQ(mismatch.result_int(), 409u);
    EXPECT_EQ(mismatch.body(), not_stopped_body(other, "sessionMismatch"));
    EXPECT_TRUE(process_exists(pid));

    Reply malformed_while_running = stop_operation(StopParams{session.substr(1)});
    EXPECT_EQ(malformed_while_running.result_int(), 400u);

    auto began = Clock::now();
    Reply stopped = stop_operation(StopParams{session});
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_EQ(stopped.result_int(), 200u);
    EXPECT_EQ(stopped.body(), stopped_body(session));
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(eventually([] { return log_has("test core stopping"); }, 2s));

    Reply again = stop_operation(StopParams{session});
    EXPECT_EQ(again.body(), not_stopped_body(session, "notRunning"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logged_with_prefix("Core exited on its own"));
    EXPECT_FALSE(logged_with_prefix("Helper"));
}

TEST_F(Supervision, CoreIgnoringSigtermIsKilledAfterTheGrace) {
    use_core("ignore-term");
    const std::string session = new_session_id();
    pid_t pid = start(session);
    ASSERT_GT(pid, 0);
    // The trap must be in place before the SIGTERM, or the Core would not be ignoring it.
    ASSERT_TRUE(eventually([] { return log_has("test core ignores SIGTERM"); }, 5s));

    auto began = Clock::now();
    Reply stopped = stop_operation(StopParams{session});
    auto took = Clock::now() - began;
    EXPECT_EQ(stopped.result_int(), 200u);
    EXPECT_EQ(stopped.body(), stopped_body(session));
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_TRUE(children().empty());
}

TEST_F(Supervision, CoreExitingByItselfIsLoggedAndForgotten) {
    use_core("exit-1");
    const std::string session = new_session_id();
    ASSERT_GT(start(session), 0);

    EXPECT_TRUE(eventually(
        [] {
            return log_has_run({"test core giving up", "Core exited on its own: exit status: 1"});
        },
        3s));
    EXPECT_TRUE(children().empty());
    Reply stopped = stop_operation(StopParams{session});
    EXPECT_EQ(stopped.result_int(), 200u);
    EXPECT_EQ(stopped.body(), not_stopped_body(session, "notRunning"));
}

// The pid of the descendant that a Core of mode "ignore-term-with-child" or "exit-leaving-child"
// names in its first line, once that line is in the log.
pid_t logged_child(std::string_view prefix) {
    pid_t child = -1;
    eventually(
        [&] {
            for (const auto& line : snapshot_logs()) {
                if (line.starts_with(prefix)) {
                    child = static_cast<pid_t>(std::stol(line.substr(prefix.size())));
                    return true;
                }
            }
            return false;
        },
        5s);
    return child;
}

bool ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Whatever a Core leaves behind would keep root's effective user ID, and the Core's standard
// error open, so its reader would never finish. These tests end such leftovers themselves when
// the helper did not.
class CoreDescendants : public Supervision {
protected:
    void TearDown() override {
        if (group > 0) {
            ::kill(-group, SIGKILL);
        }
        if (child > 0 && !ended(child)) {
            ::kill(child, SIGKILL);
        }
        Supervision::TearDown();
    }

    pid_t group = -1;
    pid_t child = -1;
};

TEST_F(CoreDescendants, StoppedCoreTakesItsDescendantsAlong) {
    use_core("ignore-term-with-child");
    const std::string session = new_session_id();
    group = start(session);
    ASSERT_GT(group, 0);
    child = logged_child("test core ignores SIGTERM, child ");
    ASSERT_GT(child, 0);
    EXPECT_EQ(::getpgid(group), group) << "the Core leads a process group of its own";
    EXPECT_EQ(::getpgid(child), group);
    EXPECT_NE(::getpgid(0), group);

    Reply stopped = stop_operation(StopParams{session});
    EXPECT_EQ(stopped.result_int(), 200u);
    EXPECT_EQ(stopped.body(), stopped_body(session));
    EXPECT_TRUE(ended(group));
    EXPECT_TRUE(eventually([&] { return ended(child); }, 1s));
    // SIGKILL has been sent to the group, but its members may take a moment to die.
    EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }, 1s));
    EXPECT_TRUE(eventually([] { return core_stderr_readers() == 0; }, 3s));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
    EXPECT_FALSE(logged_with_prefix("Core exited on its own"));
    EXPECT_FALSE(logged_with_prefix("Helper"));
}

// The reader notices the Core's end while a descendant still holds the stream, ends the
// descendant, and logs the exit as for any Core that ends by itself.
TEST_F(CoreDescendants, CoreExitingByItselfTakesItsDescendantsAlong) {
    use_core("exit-leaving-child");
    const std::string session = new_session_id();
    group = start(session);
    ASSERT_GT(group, 0);
    child = logged_child("test core leaving child ");
    ASSERT_GT(child, 0);

    EXPECT_TRUE(eventually(
        [&] {
            return log_has_run(
                {"test core leaving child " + std::to_string(child), "Core exited on its own: exit status: 3"});
        },
        3s))
        << ::testing::PrintToString(snapshot_logs());
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(eventually([&] { return ended(child); }, 1s));
    // SIGKILL has been sent to the group, but its members may take a moment to die.
    EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }, 1s));
    EXPECT_TRUE(eventually([] { return core_stderr_readers() == 0; }, 3s));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
    EXPECT_FALSE(logged_with_prefix("Helper"));
}

// Whether `pid` is a live process with the owner's real uid: a Core's descendant, not a
// stranger that took its number.
bool runs_as_owner(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("\nState:\tZ") == std::string::npos &&
           status.find("\nUid:\t" + std::to_string(OWNER_UID) + "\t") != std::string::npos;
}

// A descendant that left the Core's process group, or its session, or its parentage, keeps
// root's effective uid. Whichever way the Core ends, the helper, a child subreaper as the
// service makes itself at start-up, ends and reaps every such descendant.
class EscapedDescendants : public Supervision, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        Supervision::SetUp();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }

    void TearDown() override {
        if (descendant > 0 && runs_as_owner(descendant)) {
            ::kill(descendant, SIGKILL);
        }
        Supervision::TearDown();
    }

    pid_t descendant = -1;
};

TEST_P(EscapedDescendants, NoDescendantOutlivesTheCore) {
    const std::string mode = GetParam();
    ::setenv("VANTREL_TEST_CORE", mode.c_str(), 1);
    const std::string session = new_session_id();
    const pid_t core = start(session);
    ASSERT_GT(core, 0);
    descendant = logged_child("test core descendant ");
    ASSERT_GT(descendant, 0) << ::testing::PrintToString(snapshot_logs());
    ASSERT_TRUE(runs_as_owner(descendant));
    EXPECT_NE(::getpgid(descendant), core) << "the descendant left the Core's process group";

    if (mode.ends_with("-stop")) {
        EXPECT_EQ(stop_operation(StopParams{session}).body(), stopped_body(session));
    } else if (mode.ends_with("-exit")) {
        EXPECT_TRUE(eventually([] { return log_has("Core exited on its own: exit status: 3"); }, 3s));
    } else {
        // Past the 1.5 s the reader used to watch after the Core closed its stream.
        std::this_thread::sleep_for(1700ms);
        ASSERT_EQ(::kill(core, SIGKILL), 0);
        EXPECT_TRUE(eventually([] { return log_has("Core exited on its own: signal: 9 (SIGKILL)"); }, 3s))
            << ::testing::PrintToString(snapshot_logs());
    }
    EXPECT_TRUE(eventually([&] { return !runs_as_owner(descendant); }, 1s)) << "descendant " << descendant;
    // Reaped too: the helper is left with no child at all, not even a zombie.
    EXPECT_TRUE(eventually([] { return children().empty(); }, 1s));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
    EXPECT_FALSE(logged_with_prefix("Helper"));
}

INSTANTIATE_TEST_SUITE_P(EscapeAndEnding, EscapedDescendants,
                         ::testing::Values("escape-setsid-stop", "escape-setsid-exit", "escape-setsid-killed",
                                           "escape-double-fork-stop", "escape-double-fork-exit",
                                           "escape-double-fork-killed", "escape-setpgid-stop", "escape-setpgid-exit",
                                           "escape-setpgid-killed"),
                         [](const auto& info) {
                             std::string name = info.param.substr(std::string("escape-").size());
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A line longer than 64 KiB is kept cut, with how much was cut, and the lines around it are
// kept whole: the rest of the long line is read and dropped, never held.
TEST_F(Supervision, LongCoreLineIsCutWithAMarker) {
    use_core("endless-line");
    const std::string session = new_session_id();
    ASSERT_GT(start(session), 0);
    ASSERT_TRUE(eventually([] { return log_has("after"); }, 5s)) << snapshot_logs().size();

    const std::string cut_line = std::string(64 * 1024, 'x') + " \xe2\x80\xa6 [cut 983050 bytes]";
    const auto lines = snapshot_logs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "before");
    EXPECT_EQ(lines[1].size(), cut_line.size());
    EXPECT_EQ(lines[1].substr(64 * 1024 - 2), cut_line.substr(64 * 1024 - 2));
    EXPECT_EQ(lines[1], cut_line);
    EXPECT_EQ(lines[2], "after");
    EXPECT_EQ(stop_operation(StopParams{session}).body(), stopped_body(session));
    EXPECT_TRUE(eventually([] { return log_has("open"); }, 2s));
}

TEST_F(Supervision, LogKeepsTheNewestHundredLinesOfTheCore) {
    use_core("many-lines");
    const std::string session = new_session_id();
    ASSERT_GT(start(session), 0);
    const std::string long_line(10000, 'x');
    ASSERT_TRUE(eventually([&] { return log_has(long_line); }, 5s));

    std::vector<std::string> expected;
    for (int i = 52; i <= 150; ++i) {
        expected.push_back("line " + std::to_string(i));
    }
    expected.push_back(long_line);
    EXPECT_EQ(snapshot_logs(), expected);
    EXPECT_EQ(stop_operation(StopParams{session}).body(), stopped_body(session));
}

// A line that is not UTF-8 is logged with U+FFFD in place of each bad sequence, and the Core's
// later lines still arrive: the stream is read to its end, so the Core never meets a closed pipe.
TEST_F(Supervision, CoreLinesAreKeptVerbatimAndBadBytesReplaced) {
    use_core("mixed-lines");
    const std::string session = new_session_id();
    pid_t pid = start(session);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([] { return log_has("after the bad line"); }, 5s));

    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_TRUE(log_has_run({
        "plain",
        "",
        "carriage\rinside",
        "bad " + replacement + replacement + " and " + replacement,
        "after the bad line",
    })) << ::testing::PrintToString(snapshot_logs());

    auto kids = children();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].pid, pid);
    EXPECT_NE(kids[0].state, 'Z');

    EXPECT_EQ(stop_operation(StopParams{session}).body(), stopped_body(session));
    // Bytes after the last line feed form a last line once the stream ends.
    EXPECT_TRUE(eventually([] { return log_has("no newline at the end"); }, 2s));
    EXPECT_FALSE(logged_with_prefix("Core exited on its own"));
}

TEST_F(Supervision, StartReplacesTheRunningCoreWhateverItsSession) {
    const std::string first = new_session_id();
    const std::string second = new_session_id();

    pid_t one = start(first);
    ASSERT_GT(one, 0);
    pid_t two = start(first);
    ASSERT_GT(two, 0);
    EXPECT_NE(one, two);
    EXPECT_FALSE(process_exists(one));

    pid_t three = start(second);
    ASSERT_GT(three, 0);
    EXPECT_FALSE(process_exists(two));
    EXPECT_EQ(stop_operation(StopParams{first}).body(), not_stopped_body(first, "sessionMismatch"));
    EXPECT_TRUE(process_exists(three));

    // The replaced Cores' readers finish their watch without touching the new Core.
    std::this_thread::sleep_for(1700ms);
    EXPECT_TRUE(process_exists(three));
    EXPECT_EQ(stop_operation(StopParams{second}).body(), stopped_body(second));
    EXPECT_TRUE(children().empty());
    EXPECT_FALSE(logged_with_prefix("Core exited on its own"));
}

TEST_F(Supervision, ConcurrentStartsAndStopsLeaveAtMostOneCore) {
    const std::string sessions[] = {new_session_id(), new_session_id()};
    std::vector<std::thread> threads;
    std::atomic<int> unexpected{0};
    for (unsigned t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 5; ++i) {
                const std::string& session = sessions[random() % 2];
                if (random() % 2 == 0) {
                    Reply reply = start_operation(StartParams{socket.path(), session});
                    unexpected += reply.result_int() != 200;
                } else {
                    Reply reply = stop_operation(StopParams{session});
                    unexpected += reply.result_int() != 200 && reply.result_int() != 409;
                }
                auto kids = children();
                unexpected += kids.size() > 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    auto kids = children();
    ASSERT_LE(kids.size(), 1u);
    for (const auto& kid : kids) {
        EXPECT_NE(kid.state, 'Z');
    }
    for (const auto& session : sessions) {
        stop_operation(StopParams{session});
    }
    EXPECT_TRUE(children().empty());
}

// When the Core cannot be waited for, every path that would end it reports the failure and
// keeps the record.
TEST_F(Supervision, CoreThatCannotBeWaitedForIsReportedAndKept) {
    const std::string session = new_session_id();
    pid_t pid = start(session);
    ASSERT_GT(pid, 0);
    {
        // Reaped behind the helper's back, while the slot is held so that the exit watch
        // cannot get there first.
        auto held = CoreSupervisorAccess::hold(MANAGED_CORE());
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    const std::string echild = os_text(ECHILD);

    Reply stop = stop_operation(StopParams{session});
    EXPECT_EQ(stop.result_int(), 500u);
    EXPECT_EQ(stop.body(), error_body("coreStopFailed", echild, ECHILD));
    EXPECT_TRUE(log_has("Helper could not stop the managed Core: " + echild));

    const std::string next = new_session_id();
    Reply restart = start_operation(StartParams{socket.path(), next});
    EXPECT_EQ(restart.result_int(), 500u);
    EXPECT_EQ(restart.body(), error_body("coreStopFailed", echild, ECHILD));
    EXPECT_TRUE(log_has("Helper could not release the managed Core: " + echild));
    EXPECT_EQ(stop_operation(StopParams{next}).body(), not_stopped_body(next, "sessionMismatch"));

    release_core_on_shutdown();
    EXPECT_TRUE(log_has("Helper could not stop the managed Core on shutdown: " + echild));
    EXPECT_EQ(stop_operation(StopParams{session}).result_int(), 500u);
}

// Makes the duplication of a descriptor (fcntl F_DUPFD_CLOEXEC) fail with `errnum` on the
// calling thread alone (a seccomp filter without TSYNC), and for what it spawns; false when the
// kernel takes no filter.
bool refuse_duplicates_on_this_thread(int errnum) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_DUPFD_CLOEXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(errnum) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A launch that fails in a system call (here: a second handle on the Core's pidfd) reaches the
// client with the step, its cause and the errno; the Core it started is ended with nothing of it
// left behind, so the next start works.
TEST_F(Supervision, FailedPidfdReachesTheClientWithItsCauseAndErrno) {
    const std::string session = new_session_id();
    bool filtered = false;
    Reply reply;
    std::thread([&] {
        filtered = refuse_duplicates_on_this_thread(EMFILE);
        if (filtered) {
            reply = start_operation(StartParams{socket.path(), session});
        }
    }).join();
    if (!filtered) {
        GTEST_SKIP() << "this kernel takes no seccomp filter";
    }
    const std::string message = "hold the Core by a pidfd: " + os_text(EMFILE);
    EXPECT_EQ(reply.result_int(), 500u);
    EXPECT_EQ(reply.body(), error_body("processLaunchFailed", message, EMFILE));
    EXPECT_TRUE(log_has(message));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
    EXPECT_GT(start(new_session_id()), 0);
}

TEST_F(Supervision, ShutdownReleaseStopsTheCore) {
    const std::string session = new_session_id();
    pid_t pid = start(session);
    ASSERT_GT(pid, 0);
    release_core_on_shutdown();
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(stop_operation(StopParams{session}).body(), not_stopped_body(session, "notRunning"));
    release_core_on_shutdown();
    EXPECT_FALSE(logged_with_prefix("Helper"));
}

} // namespace
} // namespace vantrel::test
