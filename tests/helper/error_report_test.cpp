/*
 * Checks error text from the ErrorChain value up to what reaches standard error, and the set-up of
 * a process's standard descriptors and SIGPIPE. The first tests build chains directly and compare
 * their text, causes and errno. The HelperMain tests go further: report_of passes arguments to
 * helper_main, takes the error out of the returned Status and has report_error write it while
 * capture_stderr points descriptor 2 at a memory file. The owner variables belong to the whole
 * process, so the fixture clears them before and after its tests. The last test works in a forked
 * child and judges it by its exit code.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/error_chain.hpp"
#include "base/system_error.hpp"
#include "entry.hpp"

namespace vantrel {
namespace {

TEST(ErrorReport, FormatsMessageAndCauses) {
    struct Case {
        ErrorChain error;
        std::string expected;
    };
    // Without causes the report is the bare message; a single cause is indented but not numbered,
    // and from two on they are numbered from 0.
    const std::vector<Case> cases = {
        {ErrorChain("helper accepts at most one command"), "helper accepts at most one command"},
        {ErrorChain("bind /run/vantrel/helper.sock", {"Permission denied (os error 13)"}),
         "bind /run/vantrel/helper.sock\n\nCaused by:\n    Permission denied (os error 13)"},
        {ErrorChain("QUORVEX_HELPER_OWNER_UID is not a usable ID",
                    {"expected an unsigned ID", "invalid digit found in string"}),
         "QUORVEX_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
         "    0: expected an unsigned ID\n"
         "    1: invalid digit found in string"},
        // Continuation lines sit under the text: four spaces alone, seven when numbered.
        {ErrorChain("outer", {"first line\nsecond line"}), "outer\n\nCaused by:\n    first line\n    second line"},
        {ErrorChain("outer", {"a\nb", "c\n\nd"}),
         "outer\n\nCaused by:\n    0: a\n       b\n    1: c\n       \n       d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.report(), c.expected) << c.error.message();
    }
}

TEST(ErrorReport, RightAlignsIndexInFiveColumns) {
    // Twelve causes carry the index into two digits: 9 follows four spaces and 10 follows three,
    // so the colons stay in one column.
    std::vector<std::string> causes;
    for (int i = 0; i < 12; ++i) {
        causes.push_back("cause " + std::to_string(i));
    }
    const std::string report = ErrorChain("outer", causes).report();
    EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n   11: cause 11"), std::string::npos) << report;
    // The 28 characters are 18 up to the line break after "Caused by:" and 10 of the first cause's
    // line.
    EXPECT_EQ(report.substr(0, 28), "outer\n\nCaused by:\n    0: cau");
}

TEST(ErrorReport, ContextPutsOldMessageFirstAmongCauses) {
    ErrorChain inner("invalid digit found in string");
    ErrorChain middle = std::move(inner).context("expected an unsigned ID");
    // Called on an lvalue, unlike the moved call above, so middle must still hold its own message
    // and cause afterwards.
    ErrorChain outer = middle.context("SUDO_UID is not usable");
    EXPECT_EQ(outer.message(), "SUDO_UID is not usable");
    EXPECT_EQ(outer.causes(), (std::vector<std::string>{"expected an unsigned ID", "invalid digit found in string"}));
    // The copy it was made from is untouched.
    EXPECT_EQ(middle.message(), "expected an unsigned ID");
    EXPECT_EQ(middle.causes(), std::vector<std::string>{"invalid digit found in string"});
}

// The errno of the failed system call outlives every context on the way up, both ways of adding
// one; an error that was never a system call's gains none.
TEST(ErrorReport, ContextKeepsTheErrnoAndSummaryReadsOnOneLine) {
    const ErrorChain failed = os_error(EMFILE);
    const ErrorChain copied = failed.context("hold the Core by a pidfd");
    // The temporary copy sends the calls down the moving path while failed itself stays intact.
    const ErrorChain moved = ErrorChain(failed).context("open the pidfd").context("hold the Core by a pidfd");
    EXPECT_EQ(copied.os_error(), EMFILE);
    EXPECT_EQ(moved.os_error(), EMFILE);
    EXPECT_EQ(copied.summary(), "hold the Core by a pidfd: Too many open files (os error 24)");
    EXPECT_EQ(moved.summary(), "hold the Core by a pidfd: open the pidfd: Too many open files (os error 24)");
    EXPECT_EQ(ErrorChain("no cause").summary(), "no cause");
    // The errno is absent here, not zero.
    EXPECT_EQ(ErrorChain("plain").context("outer").os_error(), std::nullopt);
}

TEST(SystemError, DescribesErrnoWithNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    const ErrorChain error = os_error(EPERM);
    EXPECT_EQ(error.message(), "Operation not permitted (os error 1)");
    EXPECT_TRUE(error.causes().empty());
    EXPECT_EQ(error.os_error(), EPERM);
}

// Everything written to descriptor 2 while `action` runs.
template <class F>
std::string capture_stderr(F action) {
    // A memory file needs no reader while the action writes, whereas a full pipe would block it.
    const int sink = ::memfd_create("stderr", MFD_CLOEXEC);
    EXPECT_GE(sink, 0);
    // Keeps the original standard error open under another number, so that it can be put back
    // afterwards.
    const int saved = ::dup(2);
    ::dup2(sink, 2);
    action();
    ::dup2(saved, 2);
    ::close(saved);
    // Descriptor 2 shared the sink's file offset, which the writes left at the end; without the
    // rewind the first read would return 0 and the text would be empty.
    std::string text;
    char buffer[512];
    ssize_t n;
    ::lseek(sink, 0, SEEK_SET);
    while ((n = ::read(sink, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(sink);
    return text;
}

class HelperMain : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("QUORVEX_HELPER_OWNER_UID");
        ::unsetenv("QUORVEX_HELPER_OWNER_GID");
    }
    void TearDown() override { SetUp(); }

    // Only report_error runs under the capture, so anything helper_main itself writes to standard
    // error is not part of the result.
    static std::string report_of(const std::vector<std::string>& args) {
        Status status = helper_main(args);
        EXPECT_FALSE(status);
        // EXPECT_FALSE records a failure but carries on, so this return keeps error() from being
        // asked of a successful Status.
        if (status) {
            return {};
        }
        return capture_stderr([&] { report_error(status.error()); });
    }
};

TEST_F(HelperMain, ServicePathReportsMissingOwner) {
    // Both owner variables are unset here, yet the report names the UID, so that one is checked
    // first.
    EXPECT_EQ(report_of({}),
              "Error: QUORVEX_HELPER_OWNER_UID is not set\n\nCaused by:\n    environment variable not found\n");
}

TEST_F(HelperMain, ServicePathReportsUnusableOwnerInFiveLines) {
    ::setenv("QUORVEX_HELPER_OWNER_UID", "abc", 1);
    EXPECT_EQ(report_of({}), "Error: QUORVEX_HELPER_OWNER_UID is not a usable ID\n"
                             "\n"
                             "Caused by:\n"
                             "    0: expected an unsigned ID\n"
                             "    1: invalid digit found in string\n");
}

TEST_F(HelperMain, RefusesUnknownCommandWords) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Words must match exactly, in case and blanks, and an empty string counts as a word. In the
    // last case the stray byte and the unfinished two-byte sequence each become one U+FFFD. Its
    // literals are split before "all" because a hex escape would otherwise swallow the "a" as
    // another digit.
    const std::vector<Case> cases = {
        {{"Install"}, "Error: unknown helper command: Install\n"},
        {{"UNINSTALL"}, "Error: unknown helper command: UNINSTALL\n"},
        {{"install "}, "Error: unknown helper command: install \n"},
        {{" uninstall"}, "Error: unknown helper command:  uninstall\n"},
        {{"--help"}, "Error: unknown helper command: --help\n"},
        {{""}, "Error: unknown helper command: \n"},
        // The unknown word wins over the count of arguments.
        {{"status", "install", "more"}, "Error: unknown helper command: status\n"},
        {{"inst\xff"
          "all\xe2\x82"},
         "Error: unknown helper command: inst\xEF\xBF\xBD"
         "all\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_of(c.args), c.expected) << c.args.front();
    }
}

TEST_F(HelperMain, KnownCommandTakesNoFurtherArgument) {
    // An empty second argument and a repeated command count as further arguments too.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"install", "now"}, {"install", ""}, {"uninstall", "uninstall"}, {"uninstall", "a", "b"}}) {
        EXPECT_EQ(report_of(args), "Error: helper accepts at most one command\n") << args[1];
    }
}

TEST(PrepareProcess, OpensClosedStandardDescriptorsOnDevNullAndIgnoresSigpipe) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers by exit code: 0 is success, 10 or 12 a descriptor not on /dev/null, 20 or
    // 22 one not open for both reading and writing, 30 SIGPIPE not ignored. It starts from the
    // default SIGPIPE action because an inherited SIG_IGN would let the last check pass by itself.
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::close(0);
        ::close(2);
        prepare_process();
        for (int fd : {0, 2}) {
            char target[64] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
            if (::readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string(target) != "/dev/null") {
                ::_exit(10 + fd);
            }
            if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
                ::_exit(20 + fd);
            }
        }
        struct sigaction action = {};
        ::sigaction(SIGPIPE, nullptr, &action);
        ::_exit(action.sa_handler == SIG_IGN ? 0 : 30);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child exited by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vantrel
