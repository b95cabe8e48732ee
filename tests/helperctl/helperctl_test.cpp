/*
 * Runs the vantrel-helperctl binary in child processes under chosen user IDs and compares its exit
 * status, text and JSON with the situation set up for it. The fixture provides that situation: a
 * unit file, a directory of root tools used as PATH, and a real helper process listening on its
 * socket. Ctl forks and reads both output streams, and run_ctl wraps it for commands that end by
 * themselves. The file-level strings for runtime directory, PATH and working directory are read
 * whenever a Ctl is made, so a test sets them first and TearDown clears them. The process needs
 * root, and main must enter private mounts before a test touches /run or the unit directory.
 */
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helper_process.hpp"
#include "peer.hpp"
#include "private_root.hpp"

// vantrel-helperctl against the real helper (built with the test Core), run as the users it
// meets: the owner, another user, root. The unit file it reads lies in a private
// /etc/systemd/system; systemd itself cannot be asked here, which the tests of the package in a
// systemd container cover.
namespace vantrel::testing {
namespace {

// Used as user ID and group ID alike throughout, so the owner's group has the same number.
constexpr std::uint32_t OWNER = 4242;
// Gets the owner's group in one test, to show that group membership does not make a user the
// owner.
constexpr std::uint32_t STRANGER = 4243;
// A user the system has a name for, whose primary group the owner is not in.
constexpr std::uint32_t NAMED_USER = 1;
// Messages give the name together with the UID, so the account database of the test machine must
// map UID 1 to this name.
const std::string NAMED_USER_NAME = "daemon";
const std::string SOCKET = "/run/vantrel/helper.sock";
const std::string UNIT = "/etc/systemd/system/vantrel-helper.service";
// The process ID supplies the digits the address format asks for and keeps test processes that run
// side by side apart, since /tmp is not among the private mounts.
const std::string ADDRESS = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + ".sock";
// Has the form a session ID needs, 32 lower-case hexadecimal digits, so it passes the argument
// check.
const std::string SESSION = "0123456789abcdef0123456789abcdef";
// Just as well formed, so that a stop with it is refused for the mismatch and not for its form.
const std::string OTHER_SESSION = "fedcba9876543210fedcba9876543210";
// The machine vantrel-helperctl sees: sudo without pkexec, and systemd's systemctl. Each test
// process has its own, as ctest runs them side by side and one test takes sudo away.
const std::string TOOLS = "/tmp/helperctl-tools-" + std::to_string(::getpid());
// Target of the link SetUp places in TOOLS. It is chosen during static initialization, before main
// runs.
const std::string SYSTEMCTL = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
// Names sudo because TOOLS holds no pkexec, and the packaged helper because nothing is registered
// that could name another one.
const std::string INSTALL = "sudo /usr/lib/vantrel/helper install";
// Where the user's session is remembered, when a test gives the user a runtime directory.
std::string runtime_directory;
// The PATH vantrel-helperctl gets when a test sets one (TOOLS otherwise), and the directory it
// starts in when a test chooses it.
std::string tool_path;
std::string working_directory;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// vantrel-helperctl running as some user, with its output read as it comes.
class Ctl {
public:
    // Starts the process at once. What the child needs is built before the fork, so that between
    // fork and execve it makes system calls only.
    Ctl(std::uint32_t uid, std::uint32_t gid, std::vector<std::string> args, const char* binary = HELPERCTL) {
        int out[2];
        int err[2];
        // Close-on-exec keeps these ends out of other children, such as a helper that lives on. A
        // write end held open there would keep the end of output from being seen. dup2 clears the
        // flag on the copies that become streams 1 and 2.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        out_.reset(out[0]);
        err_.reset(err[0]);
        // The parent's write ends close when the constructor returns. Reading can then reach end
        // of file once the child is gone.
        UniqueFd out_write(out[1]);
        UniqueFd err_write(err[1]);
        // Owns the strings argv points into. The pointers are taken only after the last insertion,
        // because growing the vector would move the strings.
        std::vector<std::string> argv_storage{binary};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_storage) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // The child inherits none of the test's own environment: it gets this PATH, the locale and
        // perhaps a runtime directory.
        std::string path = "PATH=" + (tool_path.empty() ? TOOLS : tool_path);
        char lang[] = "LANG=C.UTF-8";
        std::string runtime = "XDG_RUNTIME_DIR=" + runtime_directory;
        // Without a runtime directory the null ends the list early, so the variable is absent
        // rather than set to an empty value.
        char* envp[] = {path.data(), lang, runtime_directory.empty() ? nullptr : runtime.data(), nullptr};
        pid_ = ::fork();
        // The child leaves with 125 when its setup fails and with 126 when execve does, which
        // keeps both apart from the statuses 0 to 3 that the tests expect of vantrel-helperctl.
        if (pid_ == 0) {
            ::dup2(out_write.get(), 1);
            ::dup2(err_write.get(), 2);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // Changed while still root, so the chosen user's rights do not decide whether the
            // directory can be entered.
            if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) {
                ::_exit(125);
            }
            // The user ID has to go last: once it is no longer 0, the process may not change its
            // groups any more. Setting real, effective and saved IDs leaves no way back to root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(125);
            }
            ::execve(binary, argv.data(), envp);
            ::_exit(126);
        }
    }
    // A copy would signal and reap the same process a second time.
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;
    // Ends a process nobody waited for, for instance after a failed ASSERT. The check for a
    // positive ID matters because kill with -1 would signal every process it may reach. Once
    // finish() has reaped the child, its ID may belong to another process, so nothing is sent.
    ~Ctl() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads standard output until it holds `text`; false on time-out or end of output.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(15)) {
        // Output gathered by earlier calls counts too, because out_text_ only grows. Waiting for
        // text that has already come returns without reading.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!contains(out_text_, text)) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(100)) {
                return contains(out_text_, text);
            }
        }
        return true;
    }

    // Meant for a child that finish() has not reaped yet, as pid_ is used without a check.
    void signal(int number) const { ::kill(pid_, number); }

    // Waits for the end and returns the exit status, or -1 for a signal or a time-out.
    int finish(std::chrono::seconds limit = std::chrono::seconds(40)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Keeps emptying both pipes while waiting. A child that fills a pipe nobody reads would
        // block in write and never exit.
        while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        // Tells the destructor that the child is reaped and must not be killed.
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    // Reads what is there within `ms`; false once both streams have ended.
    bool read_some(int ms) {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (!out_.valid() && !err_.valid()) {
            return false;
        }
        // A time-out and a failed poll both count as "not ended yet"; the caller's deadline
        // decides when to give up.
        if (::poll(fds, 2, ms) <= 0) {
            return true;
        }
        // Both streams are served in each round, so a busy one cannot keep the other from being
        // read.
        drain(out_, out_text_, fds[0].revents);
        drain(err_, err_text_, fds[1].revents);
        return true;
    }

    // Does a single read per call, which does not block because poll has reported the descriptor.
    // Any event counts, not just POLLIN: a hang-up without data must lead to the read that returns
    // 0 and marks the end.
    static void drain(UniqueFd& fd, std::string& text, short revents) {
        if (!fd.valid() || revents == 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else {
            // End of file and a read error both close the stream; read_some reports the end once
            // both are closed.
            fd.reset();
        }
    }

    pid_t pid_ = -1;
    // Set once the child has been reaped, and empty while it may still need killing.
    std::optional<int> status_;
    UniqueFd out_;
    UniqueFd err_;
    std::string out_text_;
    std::string err_text_;
};

struct CtlRun {
    // Stays -1 when the process ended by a signal instead of an exit status.
    int exit = -1;
    std::string out;
    std::string err;
};

// For commands that end by themselves; "logs --follow" needs a Ctl of its own, which can be read
// and signalled while it runs. Both texts are copied into the result before the Ctl goes away.
CtlRun run_ctl(std::uint32_t uid, std::uint32_t gid, std::vector<std::string> args, const char* binary = HELPERCTL) {
    Ctl ctl(uid, gid, std::move(args), binary);
    int exit = ctl.finish();
    return {exit, ctl.out(), ctl.err()};
}

// Registers the helper at `executable` for `uid`. The owner and the executable are the facts the
// tests later find in the output. The stream closes on return, so the file is complete before a
// command reads it.
void write_unit(std::uint32_t uid, const std::string& executable) {
    std::ofstream unit(UNIT);
    unit << "[Unit]\nDescription=Vantrel Helper starts the Vantrel Core with the privileges TUN mode needs.\n\n"
         << "[Service]\nType=simple\nExecStart=\"" << executable << "\"\nGroup=" << uid << "\n"
         << "Environment=QUORVEX_HELPER_OWNER_UID=" << uid << "\nEnvironment=QUORVEX_HELPER_OWNER_GID=" << uid
         << "\nRuntimeDirectory=vantrel\n";
}

// Begins with nothing registered and no helper running; a test adds the unit, the helper and the
// control socket it needs. Some tests call TearDown and SetUp themselves between cases, so both
// must bear being repeated.
class HelperctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink(UNIT.c_str());
        ::unlink(SOCKET.c_str());
        // Lies in the private /run that main sets up, so the system's own directory of that name
        // is not touched.
        make_directory("/run/vantrel", 0755);
        make_directory(TOOLS, 0755);
        // It refuses, as sudo does for a user who may not use it, and says what it was asked.
        std::ofstream(TOOLS + "/sudo") << "#!/bin/sh\necho \"sudo refused: $*\" >&2\nexit 1\n";
        ::chmod((TOOLS + "/sudo").c_str(), 0755);
        ::symlink(SYSTEMCTL.c_str(), (TOOLS + "/systemctl").c_str());
    }

    void TearDown() override {
        // The helper is given up first, before its socket and the other files it works with are
        // removed.
        helper_.reset();
        ::unlink(UNIT.c_str());
        ::unlink(SOCKET.c_str());
        ::unlink(ADDRESS.c_str());
        // With an error code remove_all does not throw, so a leftover file cannot cut the rest of
        // the clean-up short.
        std::error_code ignored;
        std::filesystem::remove_all(TOOLS, ignored);
        if (!runtime_directory.empty()) {
            std::filesystem::remove_all(runtime_directory, ignored);
            runtime_directory.clear();
        }
        // These strings outlive the fixture object. Left set, they would give the next test's
        // commands the wrong PATH or starting directory.
        tool_path.clear();
        working_directory.clear();
    }

    // Starts a helper that serves `owner` and waits for its socket. It does not write a unit file,
    // so a test that wants a registered helper calls write_unit as well.
    void start_helper(std::uint32_t owner = OWNER, const std::string& binary = TEST_HELPER) {
        HelperLaunch launch;
        launch.binary = binary;
        launch.env["QUORVEX_HELPER_OWNER_UID"] = std::to_string(owner);
        launch.env["QUORVEX_HELPER_OWNER_GID"] = std::to_string(owner);
        launch.env["VANTREL_TEST_CORE"] = "obey";
        launch.gid = owner;
        helper_ = std::make_unique<HelperProcess>(launch);
        // A failed ASSERT leaves only this function; the calling test goes on and fails at its
        // next check.
        ASSERT_TRUE(helper_->wait_for_socket(SOCKET));
    }

    // The owner's control socket, for starting a Core.
    void make_address() { ASSERT_TRUE(make_owned_socket_file(ADDRESS, OWNER, OWNER)); }

    // Null until start_helper is called, so a test may signal or wait on it only after that.
    std::unique_ptr<HelperProcess> helper_;
};

// Each situation a user meets, with what status and ping say about it: the cause and the next
// command, and the exit status scripts can tell apart.
TEST_F(HelperctlTest, StatusAndPingNameTheCauseAndTheNextCommand) {
    // What is registered and what runs when the command is given. Who asks, and with which binary,
    // is chosen separately in each case.
    enum class Setup {
        NothingRegistered,
        // A helper started by hand, with no unit file.
        UnregisteredRunning,
        MineRunning,
        NamedUsersRunning,
        MineStopped,
        MineStaleSocket,
        MineFromOtherBuild,
    };
    struct Case {
        const char* name;
        Setup setup;
        std::uint32_t uid;
        std::vector<std::string> args;
        // Picks the build of vantrel-helperctl. The other build knows a different Core digest, so
        // the helper refuses it.
        const char* binary;
        int exit;
        // Pieces the output must hold: standard output for status and success, else standard error.
        std::vector<std::string> says;
    };
    // No name is expected in front of this UID, while the messages about UID 1 put "daemon" before
    // the number.
    const std::string owner_text = "UID " + std::to_string(OWNER);
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"not registered: status", Setup::NothingRegistered, OWNER, {"status"}, HELPERCTL, 3,
         {"vantrel-helper is not ready: the helper service is not registered", "Registered:  no", INSTALL}},
        {"not registered: ping", Setup::NothingRegistered, OWNER, {"ping"}, HELPERCTL, 3,
         {"the helper service is not registered", "Register it for yourself", INSTALL}},
        {"registered for me and running: status", Setup::MineRunning, OWNER, {"status"}, HELPERCTL, 0,
         {"vantrel-helper is ready for you (" + owner_text + ")", "Registered:  yes, for you (" + owner_text + ")",
          "Reachable:   yes", "Core file:   accepted", "protocol 6", "Core:        not running"}},
        {"registered for me and running: ping", Setup::MineRunning, OWNER, {"ping"}, HELPERCTL, 0,
         {"The helper " TEST_HELPER " accepts the Core", "protocol 6"}},
        {"registered for a named user: status", Setup::NamedUsersRunning, OWNER, {"status"}, HELPERCTL, 3,
         {"registered for another user, " + NAMED_USER_NAME + " (UID 1)", "not for you (" + owner_text + ")",
          NAMED_USER_NAME + ", or any administrator, can remove the registration: sudo " TEST_HELPER " uninstall",
          "Then register it for yourself: vantrel-helperctl setup"}},
        {"registered for a named user: ping", Setup::NamedUsersRunning, OWNER, {"ping"}, HELPERCTL, 3,
         {"registered for another user, " + NAMED_USER_NAME, "any administrator", "uninstall"}},
        {"registered for me, in the owner's group: ping", Setup::MineRunning, STRANGER, {"ping"}, HELPERCTL, 3,
         {"registered for another user, " + owner_text + ", and serves only that user, not you (UID 4243)"}},
        {"helper run by hand, another user asks: ping", Setup::UnregisteredRunning, STRANGER, {"logs"}, HELPERCTL, 3,
         {"the helper closed the connection without a reply: it serves another user than you (UID 4243)"}},
        {"service stopped: status", Setup::MineStopped, OWNER, {"status"}, HELPERCTL, 3,
         {"registered for you but does not seem to run", "Socket:      /run/vantrel/helper.sock (missing)",
          "See why: systemctl status vantrel-helper", "Start it: sudo systemctl start vantrel-helper"}},
        {"service stopped: ping", Setup::MineStopped, OWNER, {"ping"}, HELPERCTL, 3,
         {"does not seem to run", "systemctl status vantrel-helper"}},
        {"service gone, socket left: ping", Setup::MineStaleSocket, OWNER, {"ping"}, HELPERCTL, 3,
         {"nothing answers at /run/vantrel/helper.sock (Connection refused (os error 111))",
          "systemctl status vantrel-helper"}},
        {"helper of another build: status", Setup::MineFromOtherBuild, OWNER, {"status"}, OTHER_BUILD_HELPERCTL, 1,
         {"does not accept the Core this vantrel-helperctl knows", "come from different builds or versions",
          "Core file:   refused", "sudo systemctl restart vantrel-helper"}},
        {"helper of another build: ping", Setup::MineFromOtherBuild, OWNER, {"ping"}, OTHER_BUILD_HELPERCTL, 1,
         {"does not accept the Core this vantrel-helperctl knows"}},
        {"digest typed wrong: ping", Setup::MineRunning, OWNER, {"ping", std::string(64, '0')}, HELPERCTL, 1,
         {"refused the Core digest " + std::string(64, '0') + ": it starts only the one Core it was built with"}},
        // What the user typed comes back in the message, written out rather than acted on.
        {"digest with terminal controls: ping", Setup::MineRunning, OWNER, {"ping", "\x1b]0;owned\x07\x7f\xc2\x9b"},
         HELPERCTL, 2, {"the Core digest '\\x1b]0;owned\\x07\\x7f\\u009b' is not a SHA-256 digest"}},
        {"as root: status", Setup::MineRunning, 0, {"status"}, HELPERCTL, 3,
         {"you are root, and the helper serves only the user it is registered for, " + owner_text + ", never root",
          "desktop user's own session", "Reachable:   not tried"}},
        {"as root: ping", Setup::MineRunning, 0, {"ping"}, HELPERCTL, 3,
         {"you are root", "Run it from the desktop user's own session, without sudo or pkexec"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one test, so each gets a fresh machine by hand. In the first round this
        // undoes the SetUp that GoogleTest has just run.
        TearDown();
        SetUp();
        switch (c.setup) {
        case Setup::NothingRegistered: break;
        case Setup::UnregisteredRunning: start_helper(); break;
        case Setup::MineRunning:
        // Set up like a matching helper; the mismatch comes from the binary the case names.
        case Setup::MineFromOtherBuild:
            write_unit(OWNER, TEST_HELPER);
            start_helper();
            break;
        case Setup::NamedUsersRunning:
            write_unit(NAMED_USER, TEST_HELPER);
            start_helper(NAMED_USER);
            break;
        case Setup::MineStopped: write_unit(OWNER, TEST_HELPER); break;
        case Setup::MineStaleSocket:
            write_unit(OWNER, TEST_HELPER);
            start_helper();
            // SIGKILL gives the helper no chance to remove its socket file. Waiting for its end
            // makes sure nobody listens there any more, so connecting yields "Connection refused",
            // error 111, instead of a missing file.
            helper_->signal(SIGKILL);
            helper_->wait();
            break;
        }
        // The stranger runs in the owner's group, the one the unit and the helper are given. The
        // refusal must therefore rest on the user ID.
        const std::uint32_t gid = c.uid == STRANGER ? OWNER : c.uid;
        CtlRun run = run_ctl(c.uid, gid, c.args, c.binary);
        EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
        // A status report goes to standard output even when it describes a problem and exits with
        // 3. Other commands write there on success and explain failures on standard error.
        const std::string& said = c.args[0] == "status" || c.exit == 0 ? run.out : run.err;
        for (const auto& piece : c.says) {
            EXPECT_TRUE(contains(said, piece)) << "missing: " << piece << "\nin:\n" << said;
        }
        if (c.args[0] != "status") {
            // Standard error is empty exactly when the command succeeds. Status is left out
            // because its problems appear in its report.
            EXPECT_EQ(run.exit == 0, run.err.empty()) << run.err;
        }
    }
}

TEST_F(HelperctlTest, JsonOutputTellsScriptsTheSameFacts) {
    // With --json a failure is also an object on standard output, and standard error stays empty.
    // The option works before and after the command; both placements occur in this test.
    CtlRun missing = run_ctl(OWNER, OWNER, {"--json", "ping"});
    EXPECT_EQ(missing.exit, 3);
    EXPECT_EQ(missing.err, "");
    auto error = boost::json::parse(missing.out).at("error");
    EXPECT_EQ(error.at("problem"), "notRegistered");
    // The entries of "next" are ordered: the setup command comes first, the direct call through
    // sudo second.
    EXPECT_TRUE(contains(std::string(error.at("next").at(0).as_string()), "vantrel-helperctl setup"));
    EXPECT_TRUE(contains(std::string(error.at("next").at(1).as_string()), INSTALL));

    write_unit(OWNER, TEST_HELPER);
    start_helper();
    // start checks that the control socket exists and belongs to the caller, so it has to be there
    // first.
    make_address();
    CtlRun started = run_ctl(OWNER, OWNER, {"start", ADDRESS, SESSION, "--json"});
    ASSERT_EQ(started.exit, 0) << started.err;
    auto start_reply = boost::json::parse(started.out);
    // Kept to compare with what status reports, which shows that both speak of the same process.
    const auto pid = start_reply.at("pid").as_int64();
    EXPECT_EQ(std::string(start_reply.at("sessionId").as_string()), SESSION);

    CtlRun status = run_ctl(OWNER, OWNER, {"status", "--json"});
    EXPECT_EQ(status.exit, 0) << status.out;
    auto found = boost::json::parse(status.out).as_object();
    EXPECT_EQ(found.at("ready"), true);
    EXPECT_TRUE(found.at("problem").is_null());
    EXPECT_EQ(found.at("registration").at("owner").at("uid"), OWNER);
    EXPECT_EQ(found.at("registration").at("executable"), TEST_HELPER);
    // The linked systemctl has no systemd to talk to, so the service state is reported as unknown,
    // and ready is true all the same.
    EXPECT_TRUE(found.at("service").is_null()) << "systemd cannot be asked here";
    EXPECT_EQ(found.at("socket").at("present"), true);
    EXPECT_EQ(found.at("reachable"), true);
    EXPECT_EQ(found.at("coreAccepted"), true);
    EXPECT_EQ(found.at("protocol"), 6);
    EXPECT_EQ(found.at("core").at("running"), true);
    EXPECT_EQ(found.at("core").at("pid").as_int64(), pid);

    CtlRun ping = run_ctl(OWNER, OWNER, {"ping", "--json"});
    EXPECT_EQ(ping.exit, 0);
    auto pinged = boost::json::parse(ping.out);
    EXPECT_EQ(pinged.at("helper"), TEST_HELPER);
    EXPECT_EQ(pinged.at("protocol"), 6);

    CtlRun logs = run_ctl(OWNER, OWNER, {"logs", "--json"});
    EXPECT_EQ(logs.exit, 0);
    EXPECT_TRUE(boost::json::parse(logs.out).at("lines").is_array()) << logs.out;

    // The ID is well formed, so the request is sent and the refusal gives exit status 1, not the 2
    // of a bad argument. The object carries a reason for scripts to test.
    CtlRun mismatch = run_ctl(OWNER, OWNER, {"--json", "stop", OTHER_SESSION});
    EXPECT_EQ(mismatch.exit, 1);
    EXPECT_EQ(boost::json::parse(mismatch.out).at("error").at("reason"), "sessionMismatch");

    CtlRun stopped = run_ctl(OWNER, OWNER, {"--json", "stop", SESSION});
    EXPECT_EQ(stopped.exit, 0);
    // Compared as text rather than parsed, which also fixes the key order and the single newline
    // at the end.
    EXPECT_EQ(stopped.out, R"({"sessionId":")" + SESSION +
                               R"(","stopped":true})"
                               "\n");

    CtlRun version = run_ctl(OWNER, OWNER, {"--version", "--json"});
    EXPECT_EQ(version.out, R"({"version":"0.1.0","protocol":6})"
                           "\n");
}

// The readable path through a Core's life, as a user would type it.
TEST_F(HelperctlTest, StartStopAndLogsSpeakPlainText) {
    write_unit(OWNER, TEST_HELPER);
    start_helper();
    make_address();

    CtlRun started = run_ctl(OWNER, OWNER, {"start", ADDRESS, SESSION});
    ASSERT_EQ(started.exit, 0) << started.err;
    EXPECT_TRUE(started.out.starts_with("Started the Core for session " + SESSION + ": pid ")) << started.out;
    // Takes what follows the last space, less the two closing characters. For "pid 123.\n" the
    // space is at 3 and the size is 9, so 9 - 3 - 3 = 3 characters remain: "123".
    const std::string pid =
        started.out.substr(started.out.rfind(' ') + 1, started.out.size() - started.out.rfind(' ') - 3);

    CtlRun status = run_ctl(OWNER, OWNER, {"status"});
    EXPECT_EQ(status.exit, 0);
    EXPECT_TRUE(contains(status.out, "Core:        running, pid " + pid + "\n")) << status.out;

    // No runtime directory is set in this test, so start could not leave a session behind and the
    // advice is to restart the service. TheSessionStartedHereIsShownAndStoppedWithoutItsId covers
    // the other wording.
    CtlRun mismatch = run_ctl(OWNER, OWNER, {"stop", OTHER_SESSION});
    EXPECT_EQ(mismatch.exit, 1);
    EXPECT_EQ(mismatch.err, "vantrel-helperctl: the Core that runs belongs to another session, so nothing was "
                            "stopped.\nNo session that was started here is known; to end the running Core anyway, "
                            "restart the service: sudo systemctl restart vantrel-helper\n");

    CtlRun stopped = run_ctl(OWNER, OWNER, {"stop", SESSION});
    EXPECT_EQ(stopped.exit, 0);
    EXPECT_EQ(stopped.out, "Stopped the Core of session " + SESSION + ".\n");
    // Stopping when nothing runs is a success, so a script may repeat the command without harm.
    CtlRun again = run_ctl(OWNER, OWNER, {"stop", SESSION});
    EXPECT_EQ(again.exit, 0);
    EXPECT_EQ(again.out, "No Core is running; nothing was stopped.\n");

    CtlRun bad = run_ctl(OWNER, OWNER, {"start", ADDRESS, "not-a-session"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_EQ(bad.err, "vantrel-helperctl: the session ID 'not-a-session' is not 32 lower-case hexadecimal digits.\n");

    CtlRun logs = run_ctl(OWNER, OWNER, {"logs"});
    EXPECT_EQ(logs.exit, 0);
    EXPECT_TRUE(contains(logs.out, "test core started: 1 argument(s): ")) << logs.out;
    EXPECT_TRUE(logs.out.ends_with("test core stopping\n")) << logs.out;
}

// One problem, one next step, whichever command meets it; on this machine (sudo, no pkexec) every
// command that needs root names sudo.
TEST_F(HelperctlTest, EveryCommandGivesTheSameNextStepForTheSameProblem) {
    // A smaller set of situations than above, because here each of them is crossed with every
    // command in `commands`.
    enum class Setup { NothingRegistered, NamedUsersRunning, MineStopped, MineRunning };
    struct Case {
        const char* name;
        Setup setup;
        std::uint32_t uid;
        // Sentences that must appear in the output of each command, whatever else that command has
        // to say.
        std::vector<std::string> steps;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"not registered", Setup::NothingRegistered, OWNER,
         {"Register it for yourself, from your own desktop session: vantrel-helperctl setup",
          "Or register it directly: " + INSTALL}},
        {"another user's", Setup::NamedUsersRunning, OWNER,
         {NAMED_USER_NAME + ", or any administrator, can remove the registration: sudo " TEST_HELPER " uninstall",
          "Then register it for yourself: vantrel-helperctl setup"}},
        {"not running", Setup::MineStopped, OWNER,
         {"See why: systemctl status vantrel-helper", "Start it: sudo systemctl start vantrel-helper"}},
        {"root, with a registration", Setup::MineRunning, 0,
         {"you are root, and the helper serves only the user it is registered for, UID 4242, never root",
          "Run it from the desktop user's own session, without sudo or pkexec."}},
        {"root, nothing registered", Setup::NothingRegistered, 0,
         {"you are root, but the helper serves only the desktop user it is registered for, never root",
          "Register the helper from there too: vantrel-helperctl setup"}},
    };
    // clang-format on
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"ping"}, {"start", ADDRESS, SESSION}, {"stop", SESSION}, {"logs"}};
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        switch (c.setup) {
        case Setup::NothingRegistered: break;
        case Setup::NamedUsersRunning:
            write_unit(NAMED_USER, TEST_HELPER);
            start_helper(NAMED_USER);
            break;
        case Setup::MineStopped: write_unit(OWNER, TEST_HELPER); break;
        case Setup::MineRunning:
            write_unit(OWNER, TEST_HELPER);
            start_helper();
            break;
        }
        // Made for the root cases too, though it belongs to the owner. start must still exit with
        // 3 for the real cause and not with 2 for a socket that is not the caller's.
        make_address();
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
            CtlRun run = run_ctl(c.uid, c.uid, command);
            // 3 says that the helper cannot serve this user as things stand, as opposed to 1 for a
            // refused or failed action and 2 for a bad command line.
            EXPECT_EQ(run.exit, 3);
            const std::string& said = command[0] == "status" ? run.out : run.err;
            for (const auto& step : c.steps) {
                EXPECT_TRUE(contains(said, step)) << "missing: " << step << "\nin:\n" << said;
            }
            // Looks for pkexec used in a command, not for the bare word: the advice to root
            // rightly says "without sudo or pkexec.".
            EXPECT_FALSE(contains(said, "pkexec /")) << said;
            EXPECT_FALSE(contains(said, "pkexec systemctl")) << said;
        }
    }
}

// The session that `start` began is remembered where the app keeps its own: status shows it,
// stop without an ID ends it, and a stop for the wrong session names it.
TEST_F(HelperctlTest, TheSessionStartedHereIsShownAndStoppedWithoutItsId) {
    // Carries the process ID, as /tmp is shared with test processes that run at the same time.
    const std::string runtime = "/tmp/runtime-" + std::to_string(OWNER) + "-" + std::to_string(::getpid());
    make_directory(runtime, 0700);
    // The directory was made by root; the owner has to be able to write the session file into it.
    ASSERT_EQ(::chown(runtime.c_str(), OWNER, OWNER), 0);
    // From here on each command gets XDG_RUNTIME_DIR, and TearDown removes the directory.
    runtime_directory = runtime;
    write_unit(OWNER, TEST_HELPER);
    start_helper();
    make_address();

    // Before the first start nothing is remembered, so leaving out SESSION is a usage error with
    // status 2, not a stop without effect.
    CtlRun nothing = run_ctl(OWNER, OWNER, {"stop"});
    EXPECT_EQ(nothing.exit, 2);
    EXPECT_EQ(nothing.err, "vantrel-helperctl: no SESSION given, and no session started here is remembered.\n"
                           "See which Core runs: vantrel-helperctl status\n");

    ASSERT_EQ(run_ctl(OWNER, OWNER, {"start", ADDRESS, SESSION}).exit, 0);
    CtlRun status = run_ctl(OWNER, OWNER, {"status"});
    EXPECT_TRUE(contains(status.out, "  Session:     " + SESSION + " (started here; vantrel-helperctl stop ends it)\n"))
        << status.out;
    EXPECT_EQ(boost::json::parse(run_ctl(OWNER, OWNER, {"status", "--json"}).out).at("session").as_string(), SESSION);

    // Now that a session is remembered, the refusal can name it and offer the plain stop.
    CtlRun wrong = run_ctl(OWNER, OWNER, {"stop", OTHER_SESSION});
    EXPECT_EQ(wrong.exit, 1);
    EXPECT_TRUE(
        contains(wrong.err, "Stop the session that was started here (" + SESSION + "): vantrel-helperctl stop\n"))
        << wrong.err;

    CtlRun stopped = run_ctl(OWNER, OWNER, {"stop"});
    EXPECT_EQ(stopped.exit, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped the Core of session " + SESSION + ".\n");
    EXPECT_FALSE(contains(run_ctl(OWNER, OWNER, {"status"}).out, "Session:"));

    // A session file that outlived its Core names nothing to stop.
    const std::string left = runtime + "/vantrel-vpn/session";
    // Written again because the stop above has ended the session. The directory has to be there
    // already from the earlier start, since opening the file does not create it.
    std::ofstream(left) << "[session]\nid=" << SESSION << "\ncontrol-socket=" << ADDRESS << "\n";
    // Together with the mode set next, this makes the file look like one the owner wrote, so the
    // missing Core is what keeps the session from being shown.
    ASSERT_EQ(::chown(left.c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(::chmod(left.c_str(), 0600), 0);
    CtlRun stale = run_ctl(OWNER, OWNER, {"status"});
    EXPECT_TRUE(contains(stale.out, "  Core:        not running\n")) << stale.out;
    EXPECT_FALSE(contains(stale.out, "Session:")) << stale.out;
    EXPECT_TRUE(boost::json::parse(run_ctl(OWNER, OWNER, {"status", "--json"}).out).at("session").is_null());
}

// setup runs the helper through sudo as separate words; when that fails, sudo's own message
// stays on the terminal and the next step follows.
TEST_F(HelperctlTest, SetupAndRemoveSayWhenTheRegistrationFailed) {
    // Pairs the command a user types with the one the helper is given, as the two programs use
    // different words.
    const struct {
        const char* command;
        const char* helper_command;
    } cases[] = {{"setup", "install"}, {"remove", "uninstall"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CtlRun run = run_ctl(OWNER, OWNER, {c.command});
        EXPECT_EQ(run.exit, 1);
        // The fake sudo echoes its arguments, which proves that the helper's path and command
        // arrive as separate words. Its line comes first because it writes to the same standard
        // error while vantrel-helperctl waits.
        EXPECT_EQ(run.err, std::string("sudo refused: /usr/lib/vantrel/helper ") + c.helper_command +
                               "\nvantrel-helperctl: \"sudo /usr/lib/vantrel/helper " + c.helper_command +
                               "\" failed (exit status: 1) (its own message is above).\n"
                               "See where things stand: vantrel-helperctl status\n");
        EXPECT_EQ(run.out, "");
        CtlRun json = run_ctl(OWNER, OWNER, {c.command, "--json"});
        const auto error = boost::json::parse(json.out).at("error");
        EXPECT_EQ(error.at("problem"), "registrationFailed") << json.out;
        // In JSON mode sudo's words move into the message, so standard output still holds one
        // object that can be parsed.
        EXPECT_TRUE(contains(std::string(error.at("message").as_string()), "sudo refused")) << json.out;
        EXPECT_TRUE(error.at("stoppedCore").is_null());
    }
}

// A message in the locale's encoding (sudo's or pkexec's, here Latin-1) still gives scripts JSON
// that a strict reader takes.
TEST_F(HelperctlTest, JsonIsValidUtf8WhateverTheRootToolSays) {
    // Overwrites the script that SetUp wrote; truncating an existing file keeps its executable
    // mode. The shell's printf turns the octal escape 374 into the single byte 0xFC, which is no
    // valid UTF-8.
    std::ofstream(TOOLS + "/sudo")
        << "#!/bin/sh\nprintf 'Passwort f\\374r nobody: Zugriff verweigert\\n' >&2\nexit 1\n";
    CtlRun run = run_ctl(OWNER, OWNER, {"setup", "--json"});
    EXPECT_EQ(run.exit, 1);
    boost::system::error_code ec;
    // Boost.JSON rejects invalid UTF-8 by default, so a raw 0xFC passed through would show up here
    // as a parse error.
    const boost::json::value said = boost::json::parse(run.out, ec);
    ASSERT_FALSE(ec) << ec.message() << ": " << run.out;
    // The stray byte has become U+FFFD and the text around it is kept.
    EXPECT_TRUE(contains(std::string(said.at("error").at("message").as_string()),
                         ": Passwort f\uFFFDr nobody: Zugriff verweigert"))
        << run.out;
}

// setup runs the sudo it found, by its absolute path: neither an empty PATH entry (which a
// search by name takes for the current directory) nor a relative one lets a program planted
// where the user stands run instead.
TEST_F(HelperctlTest, SetupRunsTheRootToolItFoundWhateverPathHolds) {
    const std::string planted = "/tmp/helperctl-planted-" + std::to_string(::getpid());
    std::error_code ignored;
    std::filesystem::remove_all(planted, ignored);
    make_directory(planted, 0755);
    make_directory(planted + "/bin", 0755);
    // One fake for an empty or "." entry, one for the relative entry "bin", and a pkexec, which
    // must not be picked up from the current directory either.
    for (const std::string& fake : {planted + "/sudo", planted + "/bin/sudo", planted + "/pkexec"}) {
        std::ofstream(fake) << "#!/bin/sh\necho 'planted program ran' >&2\nexit 1\n";
        ::chmod(fake.c_str(), 0755);
    }
    // The commands start in the planted directory, which is what makes the relative and empty PATH
    // entries lead to the fakes.
    working_directory = planted;
    const struct {
        std::string path;
        // False for the PATH without TOOLS: just relative and empty entries are left, and setup
        // must report that no tool is installed although fakes can be reached.
        bool has_sudo;
    } cases[] = {
        {":" + TOOLS, true}, {".:" + TOOLS, true}, {"bin:" + TOOLS, true}, {TOOLS + ":", true}, {":bin:.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        tool_path = c.path;
        CtlRun run = run_ctl(OWNER, OWNER, {"setup"});
        EXPECT_EQ(run.exit, 1);
        // The fakes exit with 1 just as the refusing sudo does, so the text has to show which
        // program ran.
        EXPECT_FALSE(contains(run.err, "planted")) << run.err;
        EXPECT_TRUE(contains(run.err, c.has_sudo ? "sudo refused: /usr/lib/vantrel/helper install"
                                                 : "neither pkexec nor sudo is installed"))
            << run.err;
    }
    // Lies outside TOOLS, so TearDown would leave it behind.
    std::filesystem::remove_all(planted, ignored);
}

// Without pkexec or sudo, setup and remove say what to do instead of failing on a missing program.
TEST_F(HelperctlTest, SetupWithoutARootToolSaysWhatToRun) {
    ::unlink((TOOLS + "/sudo").c_str());
    for (const char* command : {"setup", "remove"}) {
        SCOPED_TRACE(command);
        CtlRun run = run_ctl(OWNER, OWNER, {command});
        EXPECT_EQ(run.exit, 1);
        EXPECT_TRUE(contains(run.err, "neither pkexec nor sudo is installed, and registering needs root")) << run.err;
        // With no tool that passes on who asked, the suggested command itself names the user to
        // register for, here the owner's UID 4242.
        EXPECT_TRUE(contains(run.err, "SUDO_UID=4242 /usr/lib/vantrel/helper ")) << run.err;
        CtlRun json = run_ctl(OWNER, OWNER, {command, "--json"});
        EXPECT_EQ(boost::json::parse(json.out).at("error").at("problem"), "noRootTool") << json.out;
    }
    // Root is turned away with status 3 before the missing tool matters; sudo is still gone at
    // this point.
    CtlRun root = run_ctl(0, 0, {"setup"});
    EXPECT_EQ(root.exit, 3);
    EXPECT_TRUE(contains(root.err, "you are root")) << root.err;
}

// Arguments the helper would refuse are caught before anything is sent: the message names the
// value and the rule, and the exit status is that of a command line not understood.
TEST_F(HelperctlTest, StartAndPingCheckTheirArgumentsBeforeSending) {
    write_unit(OWNER, TEST_HELPER);
    start_helper();
    // A digit appended to the process ID gives further addresses of the right form. Linux process
    // IDs have at most 7 digits, so the number stays within the 10 allowed.
    const std::string not_socket = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + "1.sock";
    const std::string strangers = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + "2.sock";
    const std::string absent = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + "3.sock";
    ::close(::open(not_socket.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // Owned by the caller, so that being a regular file is the only thing wrong with it.
    ASSERT_EQ(::chown(not_socket.c_str(), OWNER, OWNER), 0);
    // A real socket of the right form whose owner is the only thing wrong; the caller's group on
    // it must not help.
    ASSERT_TRUE(make_owned_socket_file(strangers, STRANGER, OWNER));
    make_address();
    struct Case {
        std::vector<std::string> args;
        // The sentence without the program's name in front and the full stop behind, which the
        // comparison below adds.
        std::string says;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {{"start", "/tmp/QuorvexSocket_x.sock", SESSION},
         "the control socket address '/tmp/QuorvexSocket_x.sock' is not /tmp/QuorvexSocket_N.sock with N of 1 to 10 "
         "digits"},
        {{"start", "/run/user/4242/app.sock", SESSION}, "the control socket address '/run/user/4242/app.sock' is not /tmp/QuorvexSocket_N.sock with N of 1 to 10 digits"},
        {{"start", ADDRESS, "0123456789ABCDEF0123456789ABCDEF"},
         "the session ID '0123456789ABCDEF0123456789ABCDEF' is not 32 lower-case hexadecimal digits"},
        {{"start", ADDRESS, SESSION + "0"}, "the session ID '" + SESSION + "0' is not 32 lower-case hexadecimal digits"},
        {{"start", absent, SESSION},
         "the control socket " + absent +
             " cannot be used: No such file or directory (os error 2); it must be a socket of yours that exists "
             "before the Core is started"},
        {{"start", not_socket, SESSION}, "the control socket " + not_socket + " is not a socket"},
        {{"start", strangers, SESSION},
         "the control socket " + strangers + " belongs to UID 4243, not to you (UID 4242); it must be yours"},
        {{"ping", std::string(64, 'A')},
         "the Core digest '" + std::string(64, 'A') + "' is not a SHA-256 digest of 64 lower-case hexadecimal digits"},
        {{"ping", std::string(63, 'a')}, "the Core digest '" + std::string(63, 'a') + "' is not a SHA-256 digest of 64 lower-case hexadecimal digits"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CtlRun run = run_ctl(OWNER, OWNER, c.args);
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_EQ(run.err, "vantrel-helperctl: " + c.says + ".\n");
        EXPECT_EQ(run.out, "");
        // Builds a copy with --json added, because the case itself is const.
        CtlRun json = run_ctl(OWNER, OWNER, [&] {
            auto args = c.args;
            args.push_back("--json");
            return args;
        }());
        EXPECT_EQ(json.exit, 2);
        EXPECT_EQ(boost::json::parse(json.out).at("error").at("problem"), "invalidArgument") << json.out;
    }
    CtlRun logs = run_ctl(OWNER, OWNER, {"logs"});
    // A digest of the right form that does not match does leave a line in the helper's log, as
    // LogsFollowPrintsNewLinesOnceUntilInterrupted shows, so an empty log supports that no request
    // was sent.
    EXPECT_EQ(logs.out, "") << "the helper heard of none of them";
    ::unlink(not_socket.c_str());
    ::unlink(strangers.c_str());
}

TEST_F(HelperctlTest, LogsFollowPrintsNewLinesOnceUntilInterrupted) {
    write_unit(OWNER, TEST_HELPER);
    start_helper();
    make_address();
    // A line that is there before following starts.
    run_ctl(OWNER, OWNER, {"ping", std::string(64, '0')});

    // Runs beside the other commands, so it is a Ctl and not a run_ctl call, which would wait for
    // an end that does not come.
    Ctl follow(OWNER, OWNER, {"logs", "--follow"});
    ASSERT_TRUE(follow.wait_for_output("Helper ping rejected a Core SHA256 mismatch\n")) << follow.out();
    ASSERT_EQ(run_ctl(OWNER, OWNER, {"start", ADDRESS, SESSION}).exit, 0);
    // Each wait pins one step before the next begins, so the follower has printed the start line
    // before the Core is stopped.
    ASSERT_TRUE(follow.wait_for_output("test core started")) << follow.out();
    ASSERT_EQ(run_ctl(OWNER, OWNER, {"stop", SESSION}).exit, 0);
    ASSERT_TRUE(follow.wait_for_output("test core stopping\n")) << follow.out();
    // A few more polls, which must print nothing again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // A plain logs call serves as the measure. Nothing is logged between the last wait and this
    // call, so the follower must have printed exactly this text.
    const std::string first_log = run_ctl(OWNER, OWNER, {"logs"}).out;
    EXPECT_EQ(follow.out(), first_log) << "every line once, in order";

    // A restarted helper has a new log, which is followed from its start.
    helper_->signal(SIGTERM);
    // The old helper must be gone before the next one starts, as both use the same socket path.
    ASSERT_TRUE(helper_->wait());
    start_helper();
    run_ctl(OWNER, OWNER, {"ping", std::string(64, '0')});
    const std::string second_log = run_ctl(OWNER, OWNER, {"logs"}).out;
    // The two logs must follow each other without a gap, so a repeated line of the first log
    // between them would make this fail.
    ASSERT_TRUE(follow.wait_for_output(first_log + second_log)) << follow.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    follow.signal(SIGINT);
    // finish() returns -1 for a death by signal; an exit status here would mean that SIGINT had
    // been caught and turned into a normal end.
    EXPECT_EQ(follow.finish(), -1) << "interrupted, it ends by the signal";
    EXPECT_EQ(follow.out(), first_log + second_log);
    EXPECT_TRUE(contains(follow.err(), "its log starts anew")) << follow.err();
}

// The package's scripts ask, as root, whether the registered unit is their helper's and which
// Core a restart of the service would stop. The owner may have put anything where the session
// is remembered: the answer comes at once and never shows what lies there.
// The sentences the maintainer scripts print: each line after "vantrel: ", the values put in by
// name and escaped, so that a value cannot add a line of its own; a wrong call is a usage error.
TEST_F(HelperctlTest, PackageMessagesSayTheScriptsSentencesWithTheirValues) {
    // The value with a line break must come out with "\x0a" written in its place. Printed as it
    // is, it would start a second line that looks like one of the script's own.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{"package-message", "first-install", "/usr/lib/vantrel/helper"}, 0,
         "vantrel: to use the VPN, register the helper once as the desktop user, from that user's session: "
         "vantrel-helperctl setup\n"
         "vantrel: (it runs \"pkexec /usr/lib/vantrel/helper install\" or \"sudo /usr/lib/vantrel/helper install\", "
         "whichever this machine has)\n", ""},
        {{"package-message", "removal-stops-core", "PID 7\nvantrel: forged"}, 0,
         "vantrel: removing the package stops the VPN: the helper service ends the Core it runs "
         "(PID 7\\x0avantrel: forged).\n", ""},
        {{"package-message", "restart-failed"}, 0,
         "vantrel: could not restart vantrel-helper.service; restart it to use the new helper.\n", ""},
        {{"package-message", "registration-kept", "/h", "/u"}, 0,
         "vantrel: the helper service of this package stays registered, because \"/h uninstall\"\n"
         "vantrel: refused (see above). Once this package is removed, take it away by hand:\n"
         "vantrel:   systemctl disable --now vantrel-helper.service\n"
         "vantrel:   rm /u\n"
         "vantrel:   rm -r /u.d   (if there are drop-ins)\n"
         "vantrel:   systemctl daemon-reload\n", ""},
        {{"package-message", "removal-stops-core"}, 2, "",
         "vantrel-helperctl: the package message 'removal-stops-core' takes 1 value\n"},
        {{"package-message", "restart-failed", "extra"}, 2, "",
         "vantrel-helperctl: the package message 'restart-failed' takes 0 values\n"},
        {{"package-message", "bogus"}, 2, "", "vantrel-helperctl: unknown package message 'bogus'\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Run as root, the user that package scripts run as, and without a unit or helper, so
        // these messages depend on neither.
        const CtlRun run = run_ctl(0, 0, c.args);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(HelperctlTest, PackageScriptsLearnTheUnitAndTheRunningCoreWithoutTrustingTheOwnersFiles) {
    const std::string packaged = "/usr/lib/vantrel/helper";
    const struct {
        const char* name;
        // The executable the unit names, or empty for no unit file at all.
        std::optional<std::string> unit_runs;
        int exit;
    } units[] = {{"no unit", std::nullopt, 1},
                 {"the package's unit", packaged, 0},
                 {"another copy's unit", "/opt/elsewhere/helper", 1}};
    for (const auto& c : units) {
        SCOPED_TRACE(c.name);
        ::unlink(UNIT.c_str());
        if (c.unit_runs) {
            write_unit(OWNER, *c.unit_runs);
        }
        CtlRun run = run_ctl(0, 0, {"unit-runs", packaged});
        EXPECT_EQ(run.exit, c.exit) << run.err;
        // The exit status is the whole answer without --json, so a script can use the command as a
        // condition without silencing it.
        EXPECT_EQ(run.out + run.err, "");
        // Asks the same question in JSON, where "no unit" and "another copy's unit" both read
        // false.
        EXPECT_EQ(boost::json::parse(run_ctl(0, 0, {"unit-runs", packaged, "--json"}).out).at("unitRuns").as_bool(),
                  c.exit == 0);
    }

    // systemd is asked for the service's main process; here a script answers for it (with
    // builtins only: its PATH holds the tools alone).
    const std::string main_pid = TOOLS + "/main-pid";
    ::unlink((TOOLS + "/systemctl").c_str());
    // The link had to be removed first: opening it for writing would follow it and overwrite the
    // system's real systemctl.
    std::ofstream(TOOLS + "/systemctl") << "#!/bin/sh\nread -r pid <" << main_pid << "\necho \"$pid\"\n";
    ::chmod((TOOLS + "/systemctl").c_str(), 0755);
    // systemd gives 0 as the main process of a service that is not running.
    std::ofstream(main_pid) << "0\n";
    CtlRun none = run_ctl(0, 0, {"running-core"});
    EXPECT_EQ(none.exit, 0);
    EXPECT_EQ(none.out + none.err, "") << "no Core runs";

    // The helper with the stand-in Core beside it, whose one argument is its control socket.
    const std::string runtime = "/run/user/" + std::to_string(OWNER);
    // The usual place of a user's runtime directory, a path that follows from the UID alone.
    make_directory(runtime, 0700);
    ASSERT_EQ(::chown(runtime.c_str(), OWNER, OWNER), 0);
    runtime_directory = runtime;
    write_unit(OWNER, helper_binary());
    start_helper(OWNER, helper_binary());
    make_address();
    // This build of vantrel-helperctl matches the Core that helper_binary() starts; with the
    // default one the digest would be refused.
    CtlRun started = run_ctl(OWNER, OWNER, {"start", ADDRESS, SESSION, "--json"}, OTHER_BUILD_HELPERCTL);
    ASSERT_EQ(started.exit, 0) << started.err << started.out;
    const std::int64_t core = boost::json::parse(started.out).at("pid").as_int64();
    // From now on the script names the real helper, and the running Core is to be found from that
    // process.
    std::ofstream(main_pid) << helper_->pid() << "\n";

    const std::string session_file = runtime + "/vantrel-vpn/session";
    // A session the owner could not have written, naming the Core's control socket.
    const std::string foreign = "[session]\nid=" + OTHER_SESSION + "\ncontrol-socket=" + ADDRESS + "\n";
    std::ofstream("/run/root-only") << foreign;
    // The owner cannot read this file but the command, run as root, could, which is why its
    // contents must not come through the owner's link.
    ASSERT_EQ(::chmod("/run/root-only", 0600), 0);
    const std::string pid_and_user = "PID " + std::to_string(core) + ", of UID " + std::to_string(OWNER) + "\n";
    const struct {
        const char* name;
        // Puts something else in place of the session file. Opening a FIFO for reading normally
        // blocks until a writer comes, and reading /dev/zero never ends, so a plain read would
        // hang on either.
        std::function<void()> plant;
        std::string said;
    } cases[] = {
        {"the session that start remembered", [] {},
         "PID " + std::to_string(core) + ", session " + SESSION + ", of UID " + std::to_string(OWNER) + "\n"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(session_file.c_str(), 0600), 0); }, pid_and_user},
        {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", session_file.c_str()), 0); }, pid_and_user},
        {"a link to a root-only file", [&] { ASSERT_EQ(::symlink("/run/root-only", session_file.c_str()), 0); },
         pid_and_user},
        {"a 1 GiB file",
         [&] {
             std::ofstream(session_file) << foreign;
             // Extends the file to 1 GiB without writing data, so it takes hardly any disk space.
             // The valid session at its start must still not be reported.
             ASSERT_EQ(::truncate(session_file.c_str(), off_t{1} << 30), 0);
         },
         pid_and_user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case needs the file that start itself wrote, so nothing is replaced there.
        if (std::string(c.name) != cases[0].name) {
            ::unlink(session_file.c_str());
            c.plant();
            // lchown changes a link itself. chown would follow it and hand /dev/zero or the
            // root-only file to the owner, which would defeat the case.
            ASSERT_EQ(::lchown(session_file.c_str(), OWNER, OWNER), 0);
        }
        Ctl ctl(0, 0, {"running-core"});
        ASSERT_EQ(ctl.finish(std::chrono::seconds(5)), 0) << ctl.err();
        EXPECT_EQ(ctl.out(), c.said);
        EXPECT_EQ(ctl.err(), "");
    }
    // The oversized file of the last case is still in place, so the Core and its owner are known
    // but the session is null.
    const auto json = boost::json::parse(run_ctl(0, 0, {"running-core", "--json"}).out).at("core");
    EXPECT_EQ(json.at("pid").as_int64(), core);
    EXPECT_TRUE(json.at("session").is_null());
    EXPECT_EQ(json.at("owner").at("uid").as_int64(), OWNER);
    ::unlink("/run/root-only");
}

TEST_F(HelperctlTest, CommandLineConventions) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        // A beginning is enough for the long help text; where it is empty, nothing at all may be
        // printed.
        std::string out_starts;
        std::string err;
    };
    const std::string hint = "Try 'vantrel-helperctl --help' for the commands and options.\n";
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {{"--help"}, 0, "Usage: vantrel-helperctl [OPTIONS] COMMAND", ""},
        {{"-h"}, 0, "Usage: vantrel-helperctl [OPTIONS] COMMAND", ""},
        {{"logs", "--help"}, 0, "Usage: vantrel-helperctl [OPTIONS] COMMAND", ""},
        {{"--version"}, 0, "vantrel-helperctl 0.1.0 (helper API protocol 6)\n", ""},
        {{"statsu"}, 2, "", "vantrel-helperctl: unknown command 'statsu'\n" + hint},
        {{"status", "-v"}, 2, "", "vantrel-helperctl: unknown option '-v'\n" + hint},
        {{}, 2, "", "vantrel-helperctl: no command given\n" + hint},
        {{"start", ADDRESS}, 2, "", "vantrel-helperctl: 'start' takes ADDRESS and SESSION\n" + hint},
    };
    // clang-format on
    for (const Case& c : cases) {
        CtlRun run = run_ctl(OWNER, OWNER, c.args);
        std::string shown = c.args.empty() ? "(nothing)" : c.args[0];
        EXPECT_EQ(run.exit, c.exit) << shown;
        EXPECT_TRUE(run.out.starts_with(c.out_starts)) << shown << ": " << run.out;
        EXPECT_EQ(run.err, c.err) << shown;
        // Every text starts with an empty string, so the check above proves nothing for these
        // cases.
        if (c.out_starts.empty()) {
            EXPECT_EQ(run.out, "") << shown;
        }
    }
}

} // namespace
} // namespace vantrel::testing

int main(int argc, char** argv) {
    // Has to come before any test runs: SetUp unlinks the unit file and the socket by their real
    // paths, and in these private mounts that leaves the machine's own service alone.
    vantrel::testing::enter_private_mounts({"/run", "/etc/systemd/system"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
