#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "protocol/control_protocol.hpp"
#include "owned_listener.hpp"

// The stand-in Core on its control socket, run as the helper runs it: real user the desktop
// user, effective user root. The test plays the desktop interface that listens.
namespace vantrel::client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t USER = 4242;

// The process ID keeps test programs that run at the same time apart: process 1234 with n = 2 gets
// 123402. This holds while n stays below 100.
std::string address(unsigned n) { return control_address(static_cast<std::uint32_t>(::getpid()) * 100 + n); }

// The Core with its standard error read as it comes.
class CoreRun {
public:
    explicit CoreRun(const std::string& control_path) {
        int err[2];
        // Both ends close on exec, but the copy that dup2 makes does not inherit that flag, so the
        // Core keeps only its standard error.
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        err_.reset(err[0]);
        // Local on purpose: the parent's write end has to go when the constructor returns, or the
        // pipe would never reach its end after the Core exits.
        UniqueFd write_end(err[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(write_end.get(), 2);
            // Only the real IDs change; the effective and saved ones stay 0. Exit status 125 tells
            // a failed change of IDs from a failed exec, which gives 126. Leaving through _exit
            // keeps the forked copy from running the test program's own exit handlers.
            if (::setresgid(USER, 0, 0) != 0 || ::setresuid(USER, 0, 0) != 0) {
                ::_exit(125);
            }
            ::execl(CORE, CORE, control_path.c_str(), nullptr);
            ::_exit(126);
        }
    }
    CoreRun(const CoreRun&) = delete;
    CoreRun& operator=(const CoreRun&) = delete;
    ~CoreRun() {
        // Once finish has reaped the child, its pid may belong to another process, so it must not
        // be signalled again.
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        // The search covers everything collected so far, so text that arrived during an earlier
        // wait is found at once. Reading in slices of 50 ms keeps the overrun past the limit
        // short.
        while (err_text_.find(text) == std::string::npos && Clock::now() < deadline) {
            read_some(50);
        }
        return err_text_.find(text) != std::string::npos;
    }

    // The exit status once it has ended, or -1 if it has not within `limit` or ended by a signal.
    int finish(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                // What the Core wrote just before it ended is still in the pipe; it is drained
                // here so that err() is complete for the checks that follow.
                while (read_some(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Reading goes on while waiting, since a Core that filled the pipe would block on its
            // next write and not get to its exit.
            read_some(20);
        }
        return -1;
    }

    const std::string& err() const { return err_text_; }

private:
    // False stands for a time-out, the end of the pipe and an error alike, so callers set their
    // own deadline.
    bool read_some(int ms) {
        pollfd readable{err_.get(), POLLIN, 0};
        if (::poll(&readable, 1, ms) != 1) {
            return false;
        }
        char buffer[1024];
        const ssize_t got = ::read(err_.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        err_text_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    UniqueFd err_;
    std::string err_text_;
};

// A connection accepted on `listener` within `limit`; invalid when none came.
UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
        return UniqueFd();
    }
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The next line on `connection` within `limit`: nothing on end of stream or time-out.
std::optional<std::string> next_line(int connection, ControlLineReader& reader, std::vector<std::string>& pending,
                                     std::chrono::milliseconds limit) {
    // One deadline covers all reads of this call, so a line that trickles in cannot stretch the
    // limit.
    const auto deadline = Clock::now() + limit;
    // One read can bring several lines or only part of one. If "up" and "down" arrive together,
    // the first is returned and the second waits in pending for the next call.
    while (pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{connection, POLLIN, 0};
        // The time left is tested before poll, because poll takes a negative time-out as waiting
        // for ever.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        char buffer[512];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        for (auto& line : reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            pending.push_back(std::move(line));
        }
    }
    std::string line = std::move(pending.front());
    pending.erase(pending.begin());
    return line;
}

// One connection from the Core, read line by line.
struct Connection {
    UniqueFd fd;
    ControlLineReader reader;
    std::vector<std::string> pending;

    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return next_line(fd.get(), reader, pending, limit);
    }
};

class CoreControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the Core runs with an effective UID of 0, as the helper starts it";
        }
    }
    void TearDown() override {
        // Clears addresses 0 to 3; a test that uses a higher number has to raise this bound.
        // Unlinking one that was not used merely fails.
        for (unsigned n = 0; n < 4; ++n) {
            ::unlink(address(n).c_str());
        }
    }
};

TEST_F(CoreControl, ReportsUpAndItsLastWord) {
    struct Case {
        int signal;
        std::string reason;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(c.reason);
        const std::string path = address(0);
        UniqueFd listener = listen_as(USER, path);
        ASSERT_TRUE(listener.valid()) << std::strerror(errno);
        CoreRun core(path);
        Connection connection{accept_within(listener.get(), std::chrono::seconds(5)), {}, {}};
        ASSERT_TRUE(connection.fd.valid()) << core.err();
        EXPECT_EQ(connection.line(), "up " + std::to_string(core.pid()));
        // The signal goes out only after the Core has logged its start, so the two steps cannot
        // overlap.
        ASSERT_TRUE(core.wait_for_stderr("VantrelCore reported up on its control socket\n", std::chrono::seconds(5)));

        core.signal(c.signal);
        EXPECT_EQ(connection.line(), "down " + c.reason);
        EXPECT_EQ(connection.line(), std::nullopt) << "its last word";
        // Status 0 shows that the Core caught the signal and left by itself; had the signal killed
        // it, finish would return -1.
        EXPECT_EQ(core.finish(std::chrono::seconds(3)), 0);
        EXPECT_NE(core.err().find("VantrelCore received " + c.reason + ", exiting\n"), std::string::npos) << core.err();
    }
}

// A listener of anyone but the Core's real user gets nothing, not root's, not a stranger's; and
// since a stranger may put one there while the user's app is away, the Core keeps trying and
// speaks to the user's listener once it is back.
TEST_F(CoreControl, IgnoresAListenerOfAnotherUserAndKeepsTrying) {
    for (std::uint32_t owner : {0u, 4243u}) {
        SCOPED_TRACE("listener of UID " + std::to_string(owner));
        const std::string path = address(1);
        UniqueFd foreign = listen_as(owner, path);
        ASSERT_TRUE(foreign.valid()) << std::strerror(errno);
        CoreRun core(path);
        ASSERT_TRUE(core.wait_for_stderr("VantrelCore: control socket " + path, std::chrono::seconds(5))) << core.err();
        EXPECT_NE(core.err().find("UID " + std::to_string(owner)), std::string::npos) << core.err();
        EXPECT_NE(core.err().find("trying again every second"), std::string::npos) << core.err();
        Connection told{accept_within(foreign.get(), std::chrono::milliseconds(1500)), {}, {}};
        if (told.fd.valid()) {
            EXPECT_EQ(told.line(std::chrono::milliseconds(200)), std::nullopt) << "it spoke to UID " << owner;
        }
        EXPECT_EQ(core.finish(std::chrono::milliseconds(100)), -1) << "it gave up:\n" << core.err();

        UniqueFd own = listen_as(USER, path);
        ASSERT_TRUE(own.valid()) << std::strerror(errno);
        Connection connection{accept_within(own.get(), std::chrono::seconds(3)), {}, {}};
        ASSERT_TRUE(connection.fd.valid()) << core.err();
        EXPECT_EQ(connection.line(), "up " + std::to_string(core.pid()));
    }
}

// The Core has root's effective rights, but connects only with its user's, and only to a socket
// of that user's at the path itself: never through a link, which would take it wherever the link
// points, nor to a socket its user could not open.
TEST_F(CoreControl, ConnectsOnlyToItsUsersOwnSocketWithItsUsersRights) {
    // The user's own private directory (where an agent of the user's may listen), and root's.
    const std::string user_directory = "/tmp/core-control-user-" + std::to_string(::getpid());
    const std::string root_directory = "/tmp/core-control-root-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(user_directory.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_directory.c_str(), USER, USER), 0);
    ASSERT_EQ(::mkdir(root_directory.c_str(), 0700), 0);
    struct Case {
        const char* name;
        uid_t target_owner;
        // Where the listener is; the control path links there, or is the listener itself.
        std::string target;
        bool linked;
        mode_t mode;
    };
    const Case cases[] = {
        {"link to a socket in the user's private directory", USER, user_directory + "/agent.sock", true, 0600},
        {"link to a root-only socket", 0, root_directory + "/root.sock", true, 0600},
        {"the user's socket closed to the user", USER, address(3), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = address(3);
        UniqueFd listener = listen_as(c.target_owner, c.target);
        ASSERT_TRUE(listener.valid()) << std::strerror(errno);
        ASSERT_EQ(::chmod(c.target.c_str(), c.mode), 0);
        if (c.linked) {
            ::unlink(path.c_str());
            ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
        }
        CoreRun core(path);
        ASSERT_TRUE(core.wait_for_stderr("trying again every second\n", std::chrono::seconds(5))) << core.err();
        EXPECT_FALSE(accept_within(listener.get(), std::chrono::milliseconds(1500)).valid()) << core.err();
        EXPECT_EQ(core.finish(std::chrono::milliseconds(100)), -1) << core.err();
        ::unlink(path.c_str());
        ::unlink(c.target.c_str());
    }
    ::rmdir(user_directory.c_str());
    ::rmdir(root_directory.c_str());
}

// An interface that goes away and comes back (a relaunched app) hears from the Core again, and
// a Core whose interface is not there yet waits for it, telling so once.
TEST_F(CoreControl, ConnectsAgainUntilSomeoneListens) {
    const std::string path = address(2);
    CoreRun core(path);
    ASSERT_TRUE(core.wait_for_stderr("VantrelCore cannot reach its control socket " + path +
                                         ": No such file or directory; trying again every second\n",
                                     std::chrono::seconds(5)))
        << core.err();
    // Leaves time for about two more failed attempts, without which the count of messages at the
    // end would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    UniqueFd listener = listen_as(USER, path);
    Connection first{accept_within(listener.get(), std::chrono::seconds(3)), {}, {}};
    ASSERT_TRUE(first.fd.valid()) << core.err();
    EXPECT_EQ(first.line(), "up " + std::to_string(core.pid()));

    // The app quits: its connection and its listener go; a relaunched one listens again.
    first.fd.reset();
    // The listener and its path must be gone before the wait below, or the Core could connect
    // again to the old socket.
    listener.reset();
    ::unlink(path.c_str());
    ASSERT_TRUE(core.wait_for_stderr("VantrelCore lost its control socket; connecting again every second\n",
                                     std::chrono::seconds(5)))
        << core.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    listener = listen_as(USER, path);
    Connection second{accept_within(listener.get(), std::chrono::seconds(3)), {}, {}};
    ASSERT_TRUE(second.fd.valid()) << core.err();
    EXPECT_EQ(second.line(), "up " + std::to_string(core.pid()));

    // Counts over the whole run, so the second outage must not repeat the message either: it was
    // announced as a lost connection instead.
    std::size_t told = 0;
    for (std::size_t at = core.err().find("cannot reach"); at != std::string::npos;
         at = core.err().find("cannot reach", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1u) << "one line for all the failed attempts:\n" << core.err();

    core.signal(SIGTERM);
    EXPECT_EQ(second.line(), "down SIGTERM");
    EXPECT_EQ(core.finish(std::chrono::seconds(3)), 0);
}

} // namespace
} // namespace vantrel::client
