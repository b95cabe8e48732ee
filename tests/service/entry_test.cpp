/*
 * Tests how the helper starts: its command line, its owner settings and the state of its process.
 * The first two tests run the helper through run_helper and compare its exit status and exact
 * error text, so a change of wording there breaks them. The last calls prepare_process directly in
 * a forked child, which reports what it found through its exit status.
 */
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "entry.hpp"
#include "helper_process.hpp"

namespace vantrel::testing {
namespace {

// The cases also fix the order of the checks: "status install" is reported as an unknown command,
// not as too many, so the first argument is judged before the count. Commands match exactly, with
// case and trailing space significant, and an empty argument still counts as one. Each invalid
// UTF-8 byte is printed as U+FFFD, the bytes EF BF BD.
TEST(Entry, RefusesCommandLinesItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"status"}, "unknown helper command: status"},
        {{"Install"}, "unknown helper command: Install"},
        {{"install "}, "unknown helper command: install "},
        {{"--help"}, "unknown helper command: --help"},
        {{""}, "unknown helper command: "},
        {{"bad\xff\xfe"}, "unknown helper command: bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{"status", "install"}, "unknown helper command: status"},
        {{"install", "now"}, "helper accepts at most one command"},
        {{"uninstall", ""}, "helper accepts at most one command"},
    };
    for (const auto& c : cases) {
        HelperRun run = run_helper({.args = c.args});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << c.error;
        EXPECT_EQ(run.err, "Error: " + c.error + "\n");
        EXPECT_EQ(run.out, "");
    }
}

// The second case has a bad user ID and no group ID, yet the error names the user ID, so that one
// is checked first. The third shows that " 0 " is read as zero despite its spaces and then refused
// as root. A single cause is printed without a number, several are numbered from 0.
TEST(Entry, ServiceNeedsAUsableOwnerBeforeAnythingElse) {
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"QUORVEX_HELPER_OWNER_UID", std::nullopt}, {"QUORVEX_HELPER_OWNER_GID", "1000"}},
         "Error: QUORVEX_HELPER_OWNER_UID is not set\n\nCaused by:\n    environment variable not found\n"},
        {{{"QUORVEX_HELPER_OWNER_UID", "abc"}, {"QUORVEX_HELPER_OWNER_GID", std::nullopt}},
         "Error: QUORVEX_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
         "    0: expected an unsigned ID\n    1: invalid digit found in string\n"},
        {{{"QUORVEX_HELPER_OWNER_UID", "1000"}, {"QUORVEX_HELPER_OWNER_GID", " 0 "}},
         "Error: QUORVEX_HELPER_OWNER_GID is not a usable ID\n\nCaused by:\n    expected a non-root ID\n"},
    };
    for (const auto& c : cases) {
        HelperRun run = run_helper({.env = c.env});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
        EXPECT_EQ(run.err, c.error);
    }
}

// Started with standard streams closed, the helper puts /dev/null in their place, so no file it
// opens later lands on them. They stay open across exec, as standard streams do, so a child
// that keeps them does not find them closed either.
TEST(Entry, ClosedStandardStreamsBecomeDevNullThatChildrenInherit) {
    // Separate bits, so one exit status can carry several faults: 5 means standard input and
    // SIGPIPE.
    enum Fault { Input = 1, Error = 2, Pipe = 4, Output = 8 };
    // The streams are closed in a child, so the test runner keeps its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        // Standard output stays open, and its inode is noted here to show later that
        // prepare_process left it alone.
        struct stat output_before {};
        ::fstat(STDOUT_FILENO, &output_before);
        prepare_process();

        struct stat null {};
        ::stat("/dev/null", &null);
        int faults = 0;
        for (const auto& [fd, fault] : {std::pair{STDIN_FILENO, Input}, std::pair{STDERR_FILENO, Error}}) {
            struct stat status {};
            // Compares device numbers, which identify /dev/null whatever path it was opened by.
            const bool is_null = ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == null.st_rdev;
            // F_GETFD gives 0 only for an open descriptor without FD_CLOEXEC, so this also checks
            // that the stream survives exec.
            if (!is_null || ::fcntl(fd, F_GETFD) != 0) {
                faults |= fault;
            }
        }
        struct stat output_after {};
        if (::fstat(STDOUT_FILENO, &output_after) != 0 || output_after.st_ino != output_before.st_ino) {
            faults |= Output;
        }
        struct sigaction pipe {};
        if (::sigaction(SIGPIPE, nullptr, &pipe) != 0 || pipe.sa_handler != SIG_IGN) {
            faults |= Pipe;
        }
        ::_exit(faults);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to decode, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: standard input, 2: standard error, 4: SIGPIPE, 8: standard output";
}

} // namespace
} // namespace vantrel::testing
