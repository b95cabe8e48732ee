// The interface's controller against the real helper and the real stand-in Core, in a private
// mount namespace with its own /run, /tmp and /etc/systemd/system. The controller runs on this
// test's GLib main loop as the helper's owner, as the desktop app does; the test goes back to
// root only to start and stop the helper.

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gio/gio.h>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <thread>
#include <unistd.h>

#include "base/system.hpp"
#include "client/package_facts.hpp"
#include "controller.hpp"
#include "helper_calls.hpp"
#include "helper_process.hpp"
#include "log_text.hpp"
#include "private_root.hpp"

namespace vantrel::interface {

// What the tests look at inside the controller (it names this struct its friend).
struct ControllerAccess {
    static const SessionModel& model(const Controller& controller) { return controller.model_; }
    // The log lines seen so far, oldest first.
    static const std::vector<std::string>& log_lines(const Controller& controller) { return controller.log_; }
    // The control socket of the session in progress, if any.
    static std::optional<std::string> control_socket_path(const Controller& controller) {
        return controller.listener_ ? std::optional<std::string>(controller.listener_->path()) : std::nullopt;
    }
    static std::optional<std::string> session_id(const Controller& controller) {
        return controller.session_ ? std::optional<std::string>(controller.session_->id) : std::nullopt;
    }
    static const SessionStore& store(const Controller& controller) { return controller.store_; }
};

namespace {

using namespace std::chrono_literals;
using testing::HelperLaunch;
using testing::HelperProcess;

// Serves as both user and group ID. RUNTIME repeats the number as text, so the two have to change
// together.
constexpr std::uint32_t OWNER = 4242;
const std::string SOCKET = "/run/vantrel/helper.sock";
// The tests write and delete this file themselves, which is why main has to set up the private
// mounts before any of them runs.
const std::string UNIT = "/etc/systemd/system/vantrel-helper.service";
const std::string RUNTIME = "/run/user/4242";

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned. An empty prefix matches any text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the main loop until `done` holds; false when `limit` passes first.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // GLib's clock counts microseconds and the limit is in milliseconds: 15 s is 15000 ms, which
    // becomes 15000000.
    const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
    // A blocking loop iteration sleeps until some source is ready. This empty timer makes one
    // ready about every 10 ms; without it a quiet loop could sleep past the deadline, and a
    // condition that depends on time alone would not be looked at again.
    const guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Asked before the first iteration, so a condition that already holds returns without turning
    // the loop, and again after each iteration, so one met in the last turn still counts.
    bool met = done();
    while (!met && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    // The callback asks to be kept, so the timer would go on waking the default context in later
    // waits if it were not removed here.
    g_source_remove(wake);
    return met;
}

// The extra second keeps the limit behind the condition: for 300 ms the wait ends at 300 ms, while
// the limit stands at 1300 ms.
void spin_for(std::chrono::milliseconds time) {
    const gint64 until = g_get_monotonic_time() + time.count() * 1000;
    spin_until([&] { return g_get_monotonic_time() >= until; }, time + 1s);
}

// The process's user IDs: root while the test sets up, the owner while the controller runs.
void become_owner() {
    // Groups change before the user ID, because giving up the effective root ID also gives up the
    // right to change them. Replacing the supplementary list matters too: otherwise the process
    // would keep root's groups and could reach files the owner cannot.
    gid_t groups[] = {OWNER};
    ASSERT_EQ(::setgroups(1, groups), 0);
    ASSERT_EQ(::setresgid(OWNER, OWNER, 0), 0);
    // The saved user ID stays root, so the test can become root again.
    ASSERT_EQ(::setresuid(OWNER, OWNER, 0), 0);
}

// The reverse order of become_owner: the saved user ID lets the process take root back first, and
// only root may then reset the groups. It also works when the process is still root, so TearDown
// can call it however far a test got.
void become_root() {
    ASSERT_EQ(::setresuid(0, 0, 0), 0);
    ASSERT_EQ(::setresgid(0, 0, 0), 0);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
}

// Root for as long as the value lives, for what only root may do (signal the helper).
class AsRoot {
public:
    // Only the effective ID moves; -1 leaves the real and saved ones alone. The destructor sets
    // OWNER whatever the ID was before, so use this only after become_owner. It also runs when a
    // failed ASSERT leaves the scope early. Files opened meanwhile are opened as root.
    AsRoot() { EXPECT_EQ(::setresuid(-1, 0, -1), 0); }
    ~AsRoot() { EXPECT_EQ(::setresuid(-1, OWNER, -1), 0); }
};

struct ProcessIds {
    uid_t real = 0;
    uid_t effective = 0;
};

// Gives nothing for a process that is gone and for a zombie, which has ended but still has its
// /proc entry. The State line comes before the Uid line, so a zombie is caught before its IDs are
// read. A line with 4242, 0, 0, 0 gives real 4242 and effective 0; the blank in the scan pattern
// also matches the tabs between them.
std::optional<ProcessIds> ids_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (starts_with(line, "State:") && contains(line, "zombie")) {
            return std::nullopt;
        }
        if (starts_with(line, "Uid:")) {
            ProcessIds ids;
            std::sscanf(line.c_str(), "Uid: %u %u", &ids.real, &ids.effective);
            return ids;
        }
    }
    return std::nullopt;
}

// Unlike kill with signal 0, this counts a zombie as ended, so a Core that nobody has reaped yet
// does not look alive.
bool running(pid_t pid) { return ids_of(pid).has_value(); }

// Uses lstat, so a symbolic link is described itself and not its target. Any failure gives an
// empty result, not only a missing file. The word struct is needed because stat also names a
// function.
std::optional<struct stat> file_status(const std::string& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return std::nullopt;
    }
    return found;
}

constexpr std::uint32_t STRANGER = 4243;

// Runs `act` while this thread alone acts as `uid` (the raw system call changes the calling
// thread's IDs only, where glibc's would change every thread's), then as the owner again.
template <class Act>
auto as_thread_user(uid_t uid, Act act) {
    EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    if (uid != 0) {
        EXPECT_EQ(::syscall(SYS_setresuid, -1, uid, -1), 0);
    }
    auto result = act();
    EXPECT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    EXPECT_EQ(::syscall(SYS_setresuid, -1, OWNER, -1), 0);
    return result;
}

UniqueFd raw_socket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// A connection to the control socket at `path` made as `uid`: the kernel records the process's
// PID and that user for the listener to see.
UniqueFd connect_as(uid_t uid, const std::string& path) {
    return as_thread_user(uid, [&] {
        UniqueFd fd = raw_socket();
        EXPECT_TRUE(sys::connect(fd.get(), path)) << path;
        return fd;
    });
}

void say(int fd, const std::string& text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Another user's process that watches /tmp and tries to bind the control path the whole time it
// runs, as someone who wants the Core's connection would. It tells whether the path was ever
// free (removed, or moved away) and whether it got it.
class Stranger {
public:
    explicit Stranger(const std::string& path) {
        int ready[2];
        int stop[2];
        int result[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its end of each pipe only, so that the parent's closing the stop pipe is seen.
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(result[0]);
            gid_t none[] = {STRANGER};
            if (::setresuid(0, 0, 0) != 0 || ::setgroups(1, none) != 0 ||
                ::setresgid(STRANGER, STRANGER, STRANGER) != 0 || ::setresuid(STRANGER, STRANGER, STRANGER) != 0) {
                ::_exit(125);
            }
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, "/tmp", IN_DELETE | IN_MOVED_FROM) < 0) {
                ::_exit(126);
            }
            (void)::write(ready[1], "r", 1);
            char outcome = 0;
            int held = -1;
            while (true) {
                pollfd stopped{stop[0], POLLIN, 0};
                if (::poll(&stopped, 1, 0) != 0) {
                    break;
                }
                alignas(inotify_event) char events[4096];
                const ssize_t got = ::read(watch, events, sizeof events);
                for (ssize_t at = 0; got > 0 && at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len > 0 && name == event->name) {
                        outcome |= 1;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                if (held < 0) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(fd, 4) == 0) {
                        held = fd;
                        outcome |= 2;
                    } else {
                        ::close(fd);
                    }
                }
            }
            (void)::write(result[1], &outcome, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(result[1]);
        ::close(stop[0]);
        stop_.reset(stop[1]);
        result_.reset(result[0]);
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    ~Stranger() { (void)finish(); }

    bool ready() const { return ready_; }

    struct Outcome {
        bool path_was_free = false;
        bool took_it = false;
    };
    Outcome finish() {
        Outcome outcome;
        if (pid_ <= 0) {
            return outcome;
        }
        stop_.reset();
        char byte = 0;
        if (::read(result_.get(), &byte, 1) == 1) {
            outcome.path_was_free = (byte & 1) != 0;
            outcome.took_it = (byte & 2) != 0;
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    UniqueFd stop_;
    UniqueFd result_;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink(SOCKET.c_str());
        testing::make_directory("/run/vantrel", 0755);
        testing::make_directory(RUNTIME, 0700);
        // The directory has mode 0700, so the controller could not create anything in it as the
        // owner if it still belonged to root.
        ASSERT_EQ(::chown(RUNTIME.c_str(), OWNER, OWNER), 0);
        // Nothing starts this unit; start_helper launches the binary directly. The file stands for
        // the registration: without it the controller says "Not set up", and with another owner in
        // it the helper counts as registered for another user. The stream closes at the end of
        // SetUp, so the text is on disk before the test body runs.
        std::ofstream unit(UNIT);
        unit << "[Unit]\nDescription=Vantrel Helper\n\n[Service]\nType=simple\nExecStart=\"" << testing::helper_binary()
             << "\"\nGroup=" << OWNER << "\nEnvironment=QUORVEX_HELPER_OWNER_UID=" << OWNER
             << "\nEnvironment=QUORVEX_HELPER_OWNER_GID=" << OWNER << "\nRuntimeDirectory=vantrel\n";
    }

    void TearDown() override {
        controller_.reset();
        become_root();
        // Zero means no Core is known. The check is needed because kill with 0 would signal the
        // test's own process group.
        if (core_pid_ > 0) {
            ::kill(core_pid_, SIGKILL);
        }
        // The helper stops whatever Core it still runs as it ends; killing it would orphan one.
        if (helper_) {
            helper_->signal(SIGTERM);
            (void)helper_->wait(10s);
        }
        helper_.reset();
        ::unlink(UNIT.c_str());
        ::unlink(SOCKET.c_str());
        ::system(("rm -rf " + RUNTIME + " /tmp/QuorvexSocket_*").c_str());
    }

    // Call this before become_owner. Waiting for the socket keeps the first check of a new
    // controller from finding no helper yet. A failed ASSERT here leaves only this method, not the
    // test that called it.
    void start_helper() {
        HelperLaunch launch;
        launch.env["QUORVEX_HELPER_OWNER_UID"] = std::to_string(OWNER);
        launch.env["QUORVEX_HELPER_OWNER_GID"] = std::to_string(OWNER);
        launch.gid = OWNER;
        helper_ = std::make_unique<HelperProcess>(launch);
        ASSERT_TRUE(helper_->wait_for_socket(SOCKET));
    }

    // The waits in the tests rest on these values: 1500 ms unwatched spans three check intervals,
    // and 2 s outlasts the grace time. No set up command is given, so a test that wants one adds
    // it to its copy.
    Controller::Settings settings() const {
        Controller::Settings settings;
        settings.runtime_directory = RUNTIME;
        settings.check_interval = 500ms;
        settings.logs_interval = 300ms;
        settings.resume_grace = 1500ms;
        return settings;
    }

    // A controller as the window makes it, shown.
    void open_window() {
        // The assignment builds the new controller before it lets go of the old one. A test that
        // plays a relaunch therefore resets controller_ first, so that the two never exist side by
        // side.
        controller_ = Controller::create(settings());
        controller_->start();
        controller_->set_watching(true);
    }

    std::string state() const { return controller_->screen().state; }

    void wait_for_state(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
        ASSERT_TRUE(spin_until([&] { return starts_with(state(), prefix); }, limit))
            << "state: " << state() << "\nsentence: " << controller_->screen().sentence
            << "\ndetails: " << controller_->screen().details;
    }

    // The state in which Connect works, after a check that found the helper ready.
    void wait_for_connectable(const std::string& state_word = "Disconnected", std::chrono::milliseconds limit = 15s) {
        ASSERT_TRUE(spin_until(
            [&] {
                const Screen screen = controller_->screen();
                return screen.state == state_word && screen.action == Screen::Action::Connect && screen.action_enabled;
            },
            limit))
            << "state: " << state() << "\nsentence: " << controller_->screen().sentence
            << "\ndetails: " << controller_->screen().details;
    }

    // The state after a drop while the back-off waits: Cancel stops the attempts to connect again.
    void wait_for_countdown(const std::string& state_word, std::chrono::milliseconds limit = 15s) {
        ASSERT_TRUE(spin_until(
            [&] {
                const Screen screen = controller_->screen();
                return screen.state == state_word && screen.action == Screen::Action::Cancel && screen.action_enabled &&
                       contains(screen.sentence, "Reconnecting");
            },
            limit))
            << "state: " << state() << "\nsentence: " << controller_->screen().sentence
            << "\ndetails: " << controller_->screen().details;
    }

    void connect_and_wait() {
        wait_for_connectable();
        controller_->connect();
        wait_for_state("Connected");
        core_pid_ = ControllerAccess::model(*controller_).core_pid().value_or(0);
        ASSERT_GT(core_pid_, 0);
    }

    std::string log_text() const {
        std::string text;
        for (const auto& line : ControllerAccess::log_lines(*controller_)) {
            text += line + "\n";
        }
        return text;
    }

    std::unique_ptr<HelperProcess> helper_;
    std::shared_ptr<Controller> controller_;
    pid_t core_pid_ = 0;
};

TEST_F(ControllerTest, ConnectsTheCoreAsTheUserAndDisconnectsIt) {
    start_helper();
    become_owner();
    open_window();
    wait_for_connectable();
    EXPECT_TRUE(contains(controller_->screen().details, "ready for you")) << controller_->screen().details;

    controller_->connect();
    // Connected only once the Core has reported, never straight from the start reply.
    EXPECT_TRUE(starts_with(state(), "Connecting")) << state();
    const std::string path = ControllerAccess::control_socket_path(*controller_).value_or("");
    ASSERT_TRUE(starts_with(path, "/tmp/QuorvexSocket_")) << path;
    auto socket_file = file_status(path);
    ASSERT_TRUE(socket_file);
    EXPECT_TRUE(S_ISSOCK(socket_file->st_mode));
    EXPECT_EQ(socket_file->st_mode & 07777, 0600u);
    EXPECT_EQ(socket_file->st_uid, OWNER);
    const std::string id = ControllerAccess::session_id(*controller_).value_or("");
    EXPECT_TRUE(client::is_session_id(id)) << id;

    wait_for_state("Connected");
    core_pid_ = *ControllerAccess::model(*controller_).core_pid();
    EXPECT_TRUE(contains(controller_->screen().details, "Core PID " + std::to_string(core_pid_)))
        << controller_->screen().details;
    auto ids = ids_of(core_pid_);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->real, OWNER);
    EXPECT_EQ(ids->effective, 0u);
    EXPECT_EQ(controller_->screen().action, Screen::Action::Disconnect);
    EXPECT_TRUE(controller_->screen().action_enabled);

    // The session is remembered where only the user can look.
    auto directory = file_status(RUNTIME + "/vantrel-vpn");
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->st_mode & 07777, 0700u);
    std::ifstream remembered(ControllerAccess::store(*controller_).file());
    std::string saved((std::istreambuf_iterator<char>(remembered)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(saved, "id=" + id)) << saved;
    EXPECT_TRUE(contains(saved, "control-socket=" + path)) << saved;

    ASSERT_TRUE(spin_until([&] { return contains(log_text(), "VantrelCore"); })) << log_text();
    EXPECT_EQ(controller_->log_error(), "");

    controller_->disconnect();
    EXPECT_EQ(state(), "Disconnecting…");
    EXPECT_FALSE(controller_->screen().action_enabled);
    wait_for_connectable();
    EXPECT_EQ(controller_->screen().sentence, "The VPN is off.");
    EXPECT_FALSE(running(core_pid_));
    EXPECT_FALSE(file_status(path)) << "the control socket outlived its session";
    EXPECT_FALSE(file_status(ControllerAccess::store(*controller_).file())) << "the session is still remembered";
}

TEST_F(ControllerTest, SaysSoWhenTheCoreEndsByItselfAndConnectsAgain) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);
    const pid_t killed = core_pid_;

    // The Core runs with the user's real user ID, so the user may end it.
    ASSERT_EQ(::kill(core_pid_, SIGKILL), 0);
    wait_for_countdown("Connection lost");
    const Screen lost = controller_->screen();
    EXPECT_TRUE(starts_with(lost.sentence, "The VPN engine was stopped unexpectedly. Reconnecting in "))
        << lost.sentence;
    EXPECT_EQ(lost.kind, Screen::Kind::Problem);
    EXPECT_TRUE(contains(lost.details, "The helper's last log lines:")) << lost.details;
    EXPECT_TRUE(contains(lost.details, "Core exited on its own: signal: 9 (SIGKILL)")) << lost.details;
    EXPECT_FALSE(file_status(path));
    EXPECT_FALSE(running(killed));

    // The first attempt comes after a second, without a click.
    wait_for_state("Connected", 5s);
    core_pid_ = ControllerAccess::model(*controller_).core_pid().value_or(0);
    EXPECT_GT(core_pid_, 0);
    EXPECT_NE(core_pid_, killed);
    EXPECT_EQ(controller_->screen().sentence, "The VPN engine is running.");

    // Killed again, the back-off starts over from a second: the last attempt connected.
    ASSERT_EQ(::kill(core_pid_, SIGKILL), 0);
    wait_for_countdown("Connection lost");
    EXPECT_TRUE(contains(controller_->screen().sentence, "Reconnecting in 1 s.")) << controller_->screen().sentence;
    wait_for_state("Connected", 5s);
    core_pid_ = ControllerAccess::model(*controller_).core_pid().value_or(0);

    // Cancel during the countdown: no attempt comes, and the drop stays told with its cause.
    ASSERT_EQ(::kill(core_pid_, SIGKILL), 0);
    wait_for_countdown("Connection lost");
    controller_->main_action();
    EXPECT_EQ(controller_->screen().sentence, "The VPN engine was stopped unexpectedly.");
    spin_for(2500ms);
    const Screen stopped = controller_->screen();
    EXPECT_EQ(stopped.state, "Connection lost");
    EXPECT_EQ(stopped.sentence, "The VPN engine was stopped unexpectedly.");
    EXPECT_EQ(stopped.action, Screen::Action::Connect);
    EXPECT_TRUE(stopped.action_enabled);
    EXPECT_FALSE(ControllerAccess::model(*controller_).core_pid());
    core_pid_ = 0;
}

TEST_F(ControllerTest, TheHelperStoppingWhileConnectedEndsTheSessionUntilItIsBack) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    {
        AsRoot root;
        helper_->signal(SIGTERM);
        ASSERT_TRUE(helper_->wait(10s));
        helper_.reset();
    }
    wait_for_state("Not available");
    // A check that ran while this process was root for the signal may have seen root's view.
    EXPECT_TRUE(spin_until([&] { return starts_with(controller_->screen().sentence, "The VPN service was stopped."); },
                           5s))
        << controller_->screen().sentence;
    EXPECT_FALSE(running(core_pid_));
    // Nothing connects while the service is away; what can be done is to stop waiting for it.
    EXPECT_EQ(controller_->screen().action, Screen::Action::Cancel);
    // Attempts while the service is away wait longer each time, and say so.
    EXPECT_TRUE(spin_until([&] { return contains(controller_->screen().sentence, "Reconnecting in 4 s."); }, 10s))
        << controller_->screen().sentence;

    // Started again, the wish to be connected still holds: connected again without a click,
    // before the back-off's next attempt would be due.
    {
        AsRoot root;
        start_helper();
    }
    wait_for_state("Connected", 5s);
    core_pid_ = ControllerAccess::model(*controller_).core_pid().value_or(0);
}

// An upgrade restarts the service at once: the helper's log begins anew, and the app connects
// to the new helper by itself.
TEST_F(ControllerTest, AServiceRestartedWhileConnectedIsConnectedAgainWithoutAClick) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const pid_t before = core_pid_;
    // The restart shows in the helper's log, which holds the Core's lines by now.
    ASSERT_TRUE(spin_until([&] { return contains(log_text(), "VantrelCore"); })) << log_text();
    {
        AsRoot root;
        helper_->signal(SIGTERM);
        ASSERT_TRUE(helper_->wait(10s));
        start_helper();
    }
    ASSERT_TRUE(spin_until([&] {
        const auto pid = ControllerAccess::model(*controller_).core_pid();
        return starts_with(state(), "Connected") && pid && *pid != before;
    }))
        << state() << ": " << controller_->screen().sentence << "\n" << controller_->screen().details;
    core_pid_ = *ControllerAccess::model(*controller_).core_pid();
    EXPECT_FALSE(running(before));
}

// A stop that another client asks of the helper (vantrel-helperctl stop does so) is the user's
// Disconnect made elsewhere: the app does not start the Core again.
TEST_F(ControllerTest, AStopFromAnotherClientEndsTheWishToBeConnected) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string id = ControllerAccess::session_id(*controller_).value_or("");
    ASSERT_FALSE(id.empty());
    const StopOutcome stopped = stop_core(window_context(SOCKET), id);
    ASSERT_TRUE(stopped.stopped) << stopped.error;
    wait_for_connectable("Connection lost");
    EXPECT_EQ(controller_->screen().sentence, "Another app or vantrel-helperctl disconnected the VPN.");
    EXPECT_FALSE(ControllerAccess::model(*controller_).reconnect_at());
    // Longer than the first attempt of the back-off would wait.
    spin_for(2500ms);
    EXPECT_EQ(state(), "Connection lost");
    EXPECT_FALSE(ControllerAccess::model(*controller_).core_pid());
    EXPECT_FALSE(running(core_pid_));
    core_pid_ = 0;
}

// Cancel while connecting stops the start and the Core it produced, whether the start reply is
// still out or the Core has yet to report.
TEST_F(ControllerTest, CancelWhileConnectingStopsTheCoreTheStartProduced) {
    start_helper();
    become_owner();
    open_window();
    for (const bool before_reply : {false, true}) {
        SCOPED_TRACE(before_reply ? "before the start reply" : "after the start reply");
        wait_for_connectable();
        controller_->connect();
        ASSERT_EQ(controller_->screen().action, Screen::Action::Cancel);
        pid_t pid = 0;
        if (!before_reply) {
            ASSERT_TRUE(spin_until([&] { return ControllerAccess::model(*controller_).core_pid().has_value(); }));
            pid = *ControllerAccess::model(*controller_).core_pid();
        }
        const std::string path = ControllerAccess::control_socket_path(*controller_).value_or("");
        controller_->main_action();
        EXPECT_EQ(state(), "Disconnecting…");
        // The start reply still names its Core while the stop is out.
        ASSERT_TRUE(spin_until([&] {
            if (auto named = ControllerAccess::model(*controller_).core_pid()) {
                pid = *named;
            }
            const Screen screen = controller_->screen();
            return screen.state == "Disconnected" && screen.action_enabled;
        })) << state();
        EXPECT_EQ(controller_->screen().sentence, "The VPN is off.");
        EXPECT_FALSE(file_status(path)) << "the control socket outlived the cancelled session";
        ASSERT_NE(pid, 0) << "the start produced no Core";
        EXPECT_FALSE(running(pid)) << "the cancelled start's Core runs on";
    }
}

TEST_F(ControllerTest, AHelperThatNeverAnswersLeavesTheLoopResponsive) {
    // A root listener that takes connections and never says a word.
    UniqueFd listener = sys::socket(AF_UNIX, SOCK_STREAM).value();
    ASSERT_TRUE(sys::bind(listener.get(), SOCKET));
    ASSERT_TRUE(sys::listen(listener.get(), 16));
    ASSERT_EQ(::chmod(SOCKET.c_str(), 0666), 0);
    std::atomic<bool> done{false};
    std::thread silent([&] {
        std::vector<UniqueFd> held;
        while (!done) {
            pollfd fd{listener.get(), POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                if (auto accepted = sys::accept(listener.get(), 0)) {
                    held.push_back(std::move(*accepted));
                }
            }
        }
    });
    become_owner();
    open_window();

    // The loop keeps turning while the check waits for its reply.
    struct Beat {
        gint64 last = g_get_monotonic_time();
        gint64 longest_gap = 0;
    } beat;
    const guint beat_source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* b = static_cast<Beat*>(data);
            const gint64 now = g_get_monotonic_time();
            b->longest_gap = std::max(b->longest_gap, now - b->last);
            b->last = now;
            return G_SOURCE_CONTINUE;
        },
        &beat);
    wait_for_state("Not available", 10s);
    g_source_remove(beat_source);
    const gint64 longest_gap = beat.longest_gap;
    EXPECT_LT(longest_gap, 200'000) << "the main loop stalled for " << longest_gap << " µs";
    EXPECT_TRUE(contains(controller_->screen().details, "3 seconds")) << controller_->screen().details;
    EXPECT_FALSE(controller_->screen().action_enabled);
    ASSERT_TRUE(spin_until([&] { return !controller_->log_error().empty(); }, 10s));
    EXPECT_TRUE(contains(controller_->log_error(), "3 seconds")) << controller_->log_error();
    done = true;
    silent.join();
}

TEST_F(ControllerTest, ARelaunchedAppHearsFromTheRunningCoreAndCanStopIt) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);
    const std::string id = *ControllerAccess::session_id(*controller_);

    // Quitting leaves the Core running, its socket and the session in place.
    controller_.reset();
    spin_for(1500ms);
    EXPECT_TRUE(running(core_pid_));
    EXPECT_TRUE(file_status(path));

    open_window();
    EXPECT_EQ(ControllerAccess::session_id(*controller_).value_or(""), id);
    EXPECT_EQ(ControllerAccess::control_socket_path(*controller_).value_or(""), path);
    wait_for_state("Connected", 10s);
    EXPECT_EQ(ControllerAccess::model(*controller_).core_pid().value_or(0), core_pid_);

    controller_->disconnect();
    wait_for_connectable();
    EXPECT_FALSE(running(core_pid_));
    EXPECT_FALSE(file_status(path));
}

// While the app is away and comes back, the control path is never free for someone else to
// bind: the Core would find a stranger's listener there instead of the app's.
TEST_F(ControllerTest, TheControlPathIsNeverFreeWhileARelaunchedAppListensAgain) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);
    controller_.reset();
    spin_for(1500ms);

    Stranger stranger(path);
    ASSERT_TRUE(stranger.ready());
    open_window();
    wait_for_state("Connected", 10s);
    const Stranger::Outcome outcome = stranger.finish();
    EXPECT_FALSE(outcome.path_was_free) << "the old socket was removed before the new one was in place";
    EXPECT_FALSE(outcome.took_it) << "a stranger got the control socket";
    EXPECT_EQ(ControllerAccess::model(*controller_).core_pid().value_or(0), core_pid_);
    const auto socket_file = file_status(path);
    ASSERT_TRUE(socket_file);
    EXPECT_TRUE(S_ISSOCK(socket_file->st_mode));
    EXPECT_EQ(socket_file->st_uid, OWNER);
    EXPECT_EQ(socket_file->st_mode & 07777, 0600u);
    // Nothing of the private name it was made under is left in /tmp.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().string();
        EXPECT_TRUE(name == path || !starts_with(name, path)) << name;
    }
}

// Only the Core the helper started speaks for it: other processes that connect, say what a Core
// says, or go away again change nothing, and the Core's own connection is still heard.
TEST_F(ControllerTest, BelievesOnlyItsOwnCore) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);
    const std::string remembered = read_text(ControllerAccess::store(*controller_).file());
    ASSERT_TRUE(contains(remembered, "core-pid=" + std::to_string(core_pid_))) << remembered;

    struct Intruder {
        const char* name;
        uid_t uid;
        std::string says;
    };
    const Intruder intruders[] = {
        {"a process of the user that connects and closes", OWNER, ""},
        {"a process of the user that claims another PID", OWNER, "up 4242\n"},
        {"a process of the user that claims the Core's PID", OWNER, "up " + std::to_string(core_pid_) + "\n"},
        {"a root process that is not the Core", 0, "up 4242\n"},
    };
    for (const Intruder& intruder : intruders) {
        SCOPED_TRACE(intruder.name);
        {
            UniqueFd fd = connect_as(intruder.uid, path);
            if (!intruder.says.empty()) {
                say(fd.get(), intruder.says);
            }
            spin_for(200ms);
        }
        // Longer than the app waits for the helper's word on how a Core ended.
        spin_for(800ms);
        EXPECT_TRUE(starts_with(state(), "Connected · ")) << state();
        EXPECT_EQ(ControllerAccess::model(*controller_).core_pid().value_or(0), core_pid_);
        EXPECT_EQ(read_text(ControllerAccess::store(*controller_).file()), remembered);
        EXPECT_TRUE(running(core_pid_));
    }

    // The Core's own connection is the one still heard: its end is noticed.
    ASSERT_EQ(::kill(core_pid_, SIGKILL), 0);
    wait_for_countdown("Connection lost");
    EXPECT_TRUE(starts_with(controller_->screen().sentence, "The VPN engine was stopped unexpectedly."))
        << controller_->screen().sentence;
    EXPECT_FALSE(file_status(path));
    core_pid_ = 0;
}

// A remembered session without the Core's PID (the app ended before the start reply came): the
// Core is the root process the helper started for this socket, and no other root process.
TEST_F(ControllerTest, AResumedSessionWithoutAPidBelievesOnlyTheCoreStartedForItsSocket) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);
    const std::string id = *ControllerAccess::session_id(*controller_);
    controller_.reset();
    const SessionStore store(RUNTIME);
    ASSERT_TRUE(store.save({id, path, std::nullopt, std::nullopt}));
    // As a relaunch comes a moment later, once nothing of the old app holds the socket.
    spin_for(1500ms);

    open_window();
    ASSERT_EQ(ControllerAccess::session_id(*controller_).value_or(""), id);
    UniqueFd root = connect_as(0, path);
    say(root.get(), "up " + std::to_string(::getpid()) + "\n");
    spin_for(300ms);
    EXPECT_TRUE(starts_with(state(), "Connecting")) << state();
    wait_for_state("Connected", 10s);
    EXPECT_EQ(ControllerAccess::model(*controller_).core_pid().value_or(0), core_pid_);
    EXPECT_EQ(store.load().value_or(RememberedSession{}).core_pid.value_or(0), core_pid_);
}

TEST_F(ControllerTest, AStaleRememberedSessionIsForgottenAfterItsGraceTime) {
    start_helper();
    become_owner();
    const std::string path = "/tmp/QuorvexSocket_12345.sock";
    {
        SessionStore store(RUNTIME);
        ASSERT_TRUE(store.save({"0123456789abcdef0123456789abcdef", path, 777, 1}));
    }
    open_window();
    EXPECT_TRUE(starts_with(state(), "Connecting")) << state();
    EXPECT_TRUE(file_status(path));
    // Whoever else says the remembered Core runs is not believed: neither the user's process nor
    // a root one that is not that Core.
    UniqueFd users = connect_as(OWNER, path);
    say(users.get(), "up 777\n");
    UniqueFd roots = connect_as(0, path);
    say(roots.get(), "up 777\n");
    spin_for(300ms);
    EXPECT_TRUE(starts_with(state(), "Connecting")) << state();
    // The wish to be connected that the session stood for holds: a new one follows the back-off.
    wait_for_countdown("Disconnected", 5s);
    EXPECT_FALSE(file_status(path));
    EXPECT_FALSE(file_status(ControllerAccess::store(*controller_).file()));
    EXPECT_FALSE(ControllerAccess::session_id(*controller_));
}

// A remembered session whose socket another program listens on (one vantrel-helperctl start
// began for it), or whose path someone else took, is neither taken over nor forgotten: its Core
// may run on. The app forgets only its own session.
TEST_F(ControllerTest, LeavesASessionWhoseSocketAnotherProgramListensOn) {
    start_helper();
    become_owner();
    const std::string path = "/tmp/QuorvexSocket_23456.sock";
    const std::string theirs = "fedcba9876543210fedcba9876543210";
    const SessionStore store(RUNTIME);
    for (const uid_t listener_uid : {OWNER, STRANGER}) {
        SCOPED_TRACE("a listener of UID " + std::to_string(listener_uid));
        ::unlink(path.c_str());
        UniqueFd listener = as_thread_user(listener_uid, [&] {
            UniqueFd fd = raw_socket();
            EXPECT_TRUE(sys::bind(fd.get(), path));
            EXPECT_TRUE(sys::listen(fd.get(), 4));
            return fd;
        });
        const auto bound = file_status(path);
        ASSERT_TRUE(bound);
        ASSERT_TRUE(store.save({theirs, path, std::nullopt, std::nullopt}));

        open_window();
        EXPECT_FALSE(ControllerAccess::session_id(*controller_));
        wait_for_connectable("Disconnected", 5s);
        spin_for(2s); // longer than the grace time of a resumed session
        const auto still = file_status(path);
        ASSERT_TRUE(still);
        EXPECT_EQ(still->st_ino, bound->st_ino) << "the socket was taken over";
        EXPECT_EQ(store.load().value_or(RememberedSession{}).id, theirs);
        controller_.reset();
        as_thread_user(0, [&] { return ::unlink(path.c_str()); });
    }

    // The app's own session ends; the one remembered since is not the app's to forget.
    store.forget();
    open_window();
    connect_and_wait();
    ASSERT_TRUE(store.save({theirs, path, std::nullopt, std::nullopt}));
    controller_->disconnect();
    wait_for_connectable();
    EXPECT_FALSE(running(core_pid_));
    EXPECT_EQ(store.load().value_or(RememberedSession{}).id, theirs);
}

// A Core that floods its connection with lines keeps the window's loop turning: each turn of the
// loop reads a bounded amount, and a line that changes nothing writes nothing. The test process
// plays the remembered session's Core: it connects as root, with its own PID.
TEST_F(ControllerTest, ALineFloodReadsABoundedAmountPerTurnAndSavesNothingNew) {
    become_owner();
    const std::string path = "/tmp/QuorvexSocket_34567.sock";
    const std::string up = "up " + std::to_string(::getpid()) + "\n";
    const SessionStore store(RUNTIME);
    ASSERT_TRUE(store.save({"00112233445566778899aabbccddeeff", path, ::getpid(), 1}));
    open_window();
    UniqueFd core = connect_as(0, path);
    say(core.get(), up);
    wait_for_state("Connected", 5s);
    const auto saved = file_status(store.file());
    ASSERT_TRUE(saved);

    // As much as the connection holds, then one turn of the loop.
    const int one_mebibyte = 1 << 20;
    as_thread_user(
        0, [&] { return ::setsockopt(core.get(), SOL_SOCKET, SO_SNDBUFFORCE, &one_mebibyte, sizeof one_mebibyte); });
    std::string chunk;
    while (chunk.size() + up.size() <= 4096) {
        chunk += up;
    }
    while (::send(core.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    int queued = 0;
    ASSERT_EQ(::ioctl(core.get(), SIOCOUTQ, &queued), 0);
    ASSERT_GT(queued, 256 * 1024);
    int left = queued;
    for (int turn = 0; turn < 20 && left == queued; ++turn) {
        g_main_context_iteration(nullptr, FALSE);
        ASSERT_EQ(::ioctl(core.get(), SIOCOUTQ, &left), 0);
    }
    EXPECT_LT(left, queued) << "nothing was read";
    EXPECT_GT(left, queued - 64 * 1024) << "one turn of the loop read " << queued - left << " of " << queued
                                        << " bytes";

    // Lines at full speed for a while; the longest the loop stood still is the figure to watch.
    const gint64 flood_end = g_get_monotonic_time() + 1'500'000;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (g_get_monotonic_time() < flood_end) {
            if (::send(core.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        flooding = false;
    });
    gint64 last = g_get_monotonic_time();
    gint64 longest = 0;
    while (flooding) {
        g_main_context_iteration(nullptr, FALSE);
        const gint64 now = g_get_monotonic_time();
        longest = std::max(longest, now - last);
        last = now;
    }
    flood.join();
    RecordProperty("longest_loop_turn_us", static_cast<int>(longest));
    std::cout << "longest turn of the loop under a line flood: " << longest << " µs\n";
    ASSERT_TRUE(spin_until([&] {
        int rest = 0;
        return ::ioctl(core.get(), SIOCOUTQ, &rest) == 0 && rest == 0;
    }));
    EXPECT_TRUE(starts_with(state(), "Connected · ")) << state();
    EXPECT_EQ(ControllerAccess::model(*controller_).core_pid().value_or(0), ::getpid());
    const auto after = file_status(store.file());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->st_ino, saved->st_ino) << "the session was written again for lines that changed nothing";
}

// The helper's log as the pane gets it: each line cut to a length a person can read, with a mark
// saying so, the whole kept to a bounded size, and always valid UTF-8 without control characters,
// whatever the helper's reply holds. The helper is a stand-in that answers every request with a
// log of new long lines, a line holding NUL and one that is not UTF-8.
TEST_F(ControllerTest, TheLogPaneGetsCutValidText) {
    UniqueFd listener = sys::socket(AF_UNIX, SOCK_STREAM).value();
    ASSERT_TRUE(sys::bind(listener.get(), SOCKET));
    ASSERT_TRUE(sys::listen(listener.get(), 16));
    ASSERT_EQ(::chmod(SOCKET.c_str(), 0666), 0);
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    std::thread helper([&] {
        while (!done) {
            pollfd fd{listener.get(), POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) {
                continue;
            }
            Result<UniqueFd> accepted = sys::accept(listener.get(), 0);
            if (!accepted) {
                continue;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(accepted->get(), buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const int reply = replies++;
            std::string body;
            for (int line = 0; line < 98; ++line) {
                body += "reply " + std::to_string(reply) + " line " + std::to_string(line) + " \u00e9" +
                        std::string(70'000, 'x') + "\n";
            }
            body += std::string("NUL here: a") + '\0' + "b\n";
            body += "not UTF-8: \xff\xfe end";
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            (void)sys::write_all(accepted->get(), head + body);
        }
    });
    become_owner();
    open_window();
    std::vector<std::string> shown;
    controller_->on_log = [&](const std::vector<std::string>& lines, bool) {
        shown.insert(shown.end(), lines.begin(), lines.end());
    };
    const bool fetched = spin_until([&] { return shown.size() >= 500; }, 20s);
    done = true;
    helper.join();
    ASSERT_TRUE(fetched) << shown.size() << " lines shown";

    // The first line that is not fit for the pane, if any.
    auto unfit = [](const std::vector<std::string>& lines) -> std::string {
        for (const std::string& line : lines) {
            const bool control = std::any_of(line.begin(), line.end(),
                                             [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
            if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) || control ||
                line.size() > SHOWN_LINE_BYTES + 64) {
                return line.substr(0, 80) + "… (" + std::to_string(line.size()) + " bytes)";
            }
        }
        return "";
    };
    EXPECT_EQ(unfit(shown), "");
    EXPECT_EQ(unfit(ControllerAccess::log_lines(*controller_)), "");
    std::size_t kept_bytes = 0;
    for (const std::string& line : ControllerAccess::log_lines(*controller_)) {
        kept_bytes += line.size();
    }
    EXPECT_LE(kept_bytes, 1u << 20) << "the pane keeps more than a mebibyte";
    EXPECT_LT(ControllerAccess::log_lines(*controller_).size(), shown.size()) << "nothing was let go";
    const std::string& cut =
        ControllerAccess::log_lines(*controller_).at(ControllerAccess::log_lines(*controller_).size() - 3);
    EXPECT_TRUE(starts_with(cut, "reply ")) << cut.substr(0, 80);
    EXPECT_TRUE(contains(cut, " \u00e9xxx")) << cut.substr(0, 80);
    EXPECT_TRUE(contains(cut.substr(cut.size() - 60), " more bytes not shown]")) << cut.substr(cut.size() - 60);
    EXPECT_EQ(ControllerAccess::log_lines(*controller_).at(ControllerAccess::log_lines(*controller_).size() - 2),
              "NUL here: a\uFFFDb");
    EXPECT_EQ(ControllerAccess::log_lines(*controller_).back(), "not UTF-8: \uFFFD\uFFFD end");
}

// The edges of a shown line: where the cut falls, and what is and is not replaced.
TEST(ShownLine, CutsOnACharacterAndReplacesWhatGtkCannotShow) {
    const std::string full(SHOWN_LINE_BYTES, 'a');
    const std::string e_acute = "\u00e9";
    const struct {
        const char* name;
        std::string raw;
        std::string shown;
    } cases[] = {
        {"a tab stays", "a\tb", "a\tb"},
        {"escape and DEL go", "a\x1b[31mb\x7f", "a\uFFFD[31mb\uFFFD"},
        {"a C1 control goes",
         "a\xc2\x85"
         "b",
         "a\uFFFDb"},
        {"a cut-off sequence goes", "a\xe2\x82", "a\uFFFD\uFFFD"},
        {"an encoded surrogate goes", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"exactly full is whole", full, full},
        {"one byte more is cut", full + "b", full + "… [1 more bytes not shown]"},
        // The character that crosses the limit is kept whole, never split.
        {"the cut falls after a character", std::string(SHOWN_LINE_BYTES - 1, 'a') + e_acute + "xyz",
         std::string(SHOWN_LINE_BYTES - 1, 'a') + e_acute + "… [3 more bytes not shown]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_line(c.raw), c.shown) << c.name;
    }
}

TEST(SetUpCommand, RunsOnlyThroughPkexecSinceAWindowCannotAnswerSudo) {
    using client::RootTools;
    const std::string pkexec = "/usr/bin/pkexec";
    const std::string sudo = "/usr/bin/sudo";
    const std::vector<std::string> with_pkexec{pkexec, std::string(client::packaged_helper()), "install"};
    const struct {
        RootTools tools;
        std::vector<std::string> command;
    } cases[] = {
        {{.pkexec = pkexec, .helper_action = true, .sudo = sudo}, with_pkexec},
        {{.pkexec = pkexec, .helper_action = false, .sudo = std::nullopt}, with_pkexec},
        {{.pkexec = pkexec, .helper_action = false, .sudo = sudo}, {}},
        {{.pkexec = std::nullopt, .helper_action = false, .sudo = sudo}, {}},
        {{.pkexec = std::nullopt, .helper_action = false, .sudo = std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_up_command(c.tools), c.command)
            << "pkexec " << c.tools.pkexec.value_or("none") << ", action " << c.tools.helper_action << ", sudo "
            << c.tools.sudo.value_or("none");
    }
}

TEST_F(ControllerTest, SetUpWaitsForAuthorisationAndReportsHowItEnded) {
    ::unlink(UNIT.c_str());
    become_owner();
    // A German desktop; the app's own words stay English here, as no catalogue is bound.
    ::setenv("LANGUAGE", "de", 1);
    struct Restore {
        ~Restore() { ::unsetenv("LANGUAGE"); }
    } restore;
    struct Row {
        const char* script;
        const char* sentence;
        const char* command;
        // A part of Details: what pkexec or the helper said, kept from the main view.
        const char* details = "";
    };
    for (const Row& row : {
             // pkexec's status when the password dialog was dismissed: the button again, no word.
             Row{"sleep 0.3; echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
                 "Vantrel needs a one-time permission to start the VPN engine.", ""},
             Row{"sleep 0.3; echo 'Error: run systemctl daemon-reload' >&2; exit 1",
                 "Set up did not finish. Details say why.", "", "Error: run systemctl daemon-reload"},
             Row{"sleep 0.3; printf 'Error executing command as another user: Not authorized\\n\\nThis incident has "
                 "been reported.\\n' >&2; exit 127",
                 "The password was not accepted. Try again.", ""},
             Row{"sleep 0.3; echo 'Error creating textual authentication agent: Error opening current controlling "
                 "terminal' >&2; exit 127",
                 "No password dialog can be shown here. Run this in a terminal:", "vantrel-helperctl setup"},
             Row{"printf 'Error: bad \\377 byte\\n' >&2; exit 1", "Set up did not finish. Details say why.", "",
                 "Error: bad \uFFFD byte"},
             // pkexec's words are read, so it runs in English whatever the user's language.
             Row{"echo \"Error: LC_ALL=$LC_ALL LANGUAGE=${LANGUAGE-none}\" >&2; exit 1",
                 "Set up did not finish. Details say why.", "", "Error: LC_ALL=C.UTF-8 LANGUAGE=none"},
         }) {
        SCOPED_TRACE(row.script);
        Controller::Settings with_script = settings();
        with_script.set_up_command = {"/bin/sh", "-c", row.script};
        controller_ = Controller::create(with_script);
        controller_->start();
        controller_->set_watching(true);
        wait_for_state("Not set up");
        EXPECT_TRUE(controller_->screen().action_enabled);
        EXPECT_EQ(controller_->screen().action, Screen::Action::SetUp);

        controller_->main_action();
        EXPECT_EQ(state(), "Setting up…");
        EXPECT_EQ(controller_->screen().action, Screen::Action::Cancel);
        wait_for_state("Not set up");
        EXPECT_EQ(controller_->screen().sentence, row.sentence);
        EXPECT_EQ(controller_->screen().command, row.command);
        EXPECT_TRUE(contains(controller_->screen().details, row.details)) << controller_->screen().details;
    }
}

// The window hidden in the status area, the app still looks at the helper each check interval: it
// notices the service stop and come back, and the registration go. The log waits for a look.
// Cancel while the password dialog is open ends pkexec (here a stand-in that waits, as pkexec does
// for the person) and leaves Set up as a dismissed dialog does: no word, the button again.
TEST_F(ControllerTest, SetUpCanBeCancelledWhileThePasswordDialogIsOpen) {
    ::unlink(UNIT.c_str());
    become_owner();
    const std::string pid_file = "/tmp/set-up.pid";
    Controller::Settings waiting = settings();
    // The shell goes on as the sleep, so that its PID is the one the controller ends.
    waiting.set_up_command = {
        "/bin/sh", "-c", "echo $$ >" + pid_file + ".new && mv " + pid_file + ".new " + pid_file + " && exec sleep 60"};
    controller_ = Controller::create(waiting);
    controller_->start();
    controller_->set_watching(true);
    wait_for_state("Not set up");
    controller_->main_action();
    ASSERT_EQ(state(), "Setting up…");
    EXPECT_EQ(controller_->screen().action, Screen::Action::Cancel);
    EXPECT_TRUE(controller_->screen().action_enabled);
    ASSERT_TRUE(spin_until([&] { return file_status(pid_file).has_value(); }));
    const pid_t pid = std::stoi(read_text(pid_file));
    ASSERT_TRUE(running(pid));

    controller_->main_action();
    const Screen cancelled = controller_->screen();
    EXPECT_EQ(cancelled.state, "Not set up");
    EXPECT_EQ(cancelled.sentence, "Vantrel needs a one-time permission to start the VPN engine.");
    EXPECT_EQ(cancelled.kind, Screen::Kind::Disconnected);
    EXPECT_TRUE(spin_until([&] { return !running(pid); }, 5s)) << "the set-up command runs on";
    // Its end, by the signal, is not reported afterwards as a failed Set up.
    spin_for(500ms);
    EXPECT_EQ(controller_->screen().sentence, "Vantrel needs a one-time permission to start the VPN engine.");
    EXPECT_EQ(controller_->screen().details.find("exit status"), std::string::npos);
    EXPECT_EQ(controller_->screen().action, Screen::Action::SetUp);
    EXPECT_TRUE(controller_->screen().action_enabled);
    ::unlink(pid_file.c_str());
}

TEST_F(ControllerTest, AHiddenWindowStillWatchesTheHelperButNotItsLog) {
    start_helper();
    become_owner();
    open_window();
    // A session first, so that the helper's log holds lines that a restart would put anew.
    connect_and_wait();
    ASSERT_TRUE(spin_until([&] { return contains(log_text(), "VantrelCore"); })) << log_text();
    controller_->disconnect();
    wait_for_connectable();
    core_pid_ = 0;
    int log_reads = 0;
    controller_->on_log = [&](const std::vector<std::string>&, bool) { ++log_reads; };

    controller_->set_watching(false);
    spin_for(400ms); // a read already out may still come back
    log_reads = 0;
    {
        AsRoot root;
        helper_->signal(SIGTERM);
        ASSERT_TRUE(helper_->wait(10s));
        helper_.reset();
    }
    wait_for_state("Not available", 5s);
    {
        AsRoot root;
        start_helper();
    }
    wait_for_connectable("Disconnected", 5s);
    EXPECT_EQ(log_reads, 0) << "the helper's log was read while nobody looked";
    // In sight again, the log catches up with the helper that started anew.
    controller_->set_watching(true);
    EXPECT_TRUE(spin_until([&] { return log_reads > 0; }, 5s)) << controller_->log_error();

    controller_->set_watching(false);
    {
        AsRoot root;
        ASSERT_EQ(::unlink(UNIT.c_str()), 0);
    }
    wait_for_state("Not set up", 5s);
    // These settings name no way to register: Set up says why it cannot act and offers the command.
    EXPECT_EQ(controller_->screen().action, Screen::Action::SetUp);
    EXPECT_FALSE(controller_->screen().action_enabled);
    EXPECT_FALSE(controller_->screen().action_hint.empty());
    EXPECT_EQ(controller_->screen().command, "vantrel-helperctl setup");
}

TEST_F(ControllerTest, OffersTheCommandThatOnlyAnAdministratorOrTheOtherUserCanRun) {
    // A machine with sudo and without pkexec: the commands offered name sudo.
    const std::string tools = "/tmp/sudo-only";
    std::filesystem::create_directories(tools);
    std::ofstream(tools + "/sudo") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(tools + "/sudo", std::filesystem::perms(0755));
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", tools.c_str(), 1);
    // No helper runs; the unit names the owner: the service is down.
    become_owner();
    open_window();
    wait_for_state("Not available");
    EXPECT_EQ(controller_->screen().command, "sudo systemctl start vantrel-helper");
    EXPECT_FALSE(controller_->screen().action_enabled);
    controller_.reset();

    // The unit names someone else.
    {
        AsRoot root;
        std::ofstream unit(UNIT);
        unit << "[Service]\nExecStart=\"/usr/lib/vantrel/helper\"\nEnvironment=QUORVEX_HELPER_OWNER_UID=4243\n";
    }
    open_window();
    wait_for_state("Not available");
    EXPECT_EQ(controller_->screen().command, "sudo /usr/lib/vantrel/helper uninstall");
    EXPECT_TRUE(contains(controller_->screen().details, "registered for another user"))
        << controller_->screen().details;
    controller_.reset();
    ::setenv("PATH", path.c_str(), 1);
}

} // namespace
// Each change of the screen that a reply of the helper or a line of the Core brought names it,
// with the time it came, while it is handled; a change the user's own call made, and the time
// between changes, name nothing.
TEST_F(ControllerTest, NamesWhatEachChangeAnswers) {
    start_helper();
    become_owner();
    struct Seen {
        std::string title;
        std::string cause;
        std::int64_t at;
    };
    std::vector<Seen> seen;
    controller_ = Controller::create(settings());
    controller_->on_changed = [&] {
        const Controller::Cause& cause = controller_->cause();
        const std::string title = controller_->screen().title;
        if (seen.empty() || seen.back().title != title) {
            seen.push_back({title, cause.what != nullptr ? cause.what : "", cause.at});
        }
    };
    controller_->start();
    controller_->set_watching(true);
    wait_for_connectable();
    controller_->connect();
    wait_for_state("Connected");
    controller_->disconnect();
    wait_for_state("Disconnected");
    EXPECT_EQ(controller_->cause().what, nullptr);

    // Before the first look the title says the helper is being checked; a read of the log may
    // come back then.
    std::vector<Seen> story;
    for (const Seen& each : seen) {
        if (!starts_with(each.title, "Checking")) {
            story.push_back(each);
        }
        if (!each.cause.empty()) {
            EXPECT_GT(each.at, 0) << each.title;
            EXPECT_LE(each.at, g_get_monotonic_time()) << each.title;
        }
    }
    // The Core may say "up" before the start reply names it; it is then believed with the reply.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"Disconnected", {"helper-check"}}, {"Connecting", {""}},          {"Connected", {"core-up", "helper-start"}},
        {"Disconnecting", {""}},            {"Disconnected", {"helper-stop"}}};
    ASSERT_EQ(story.size(), expected.size());
    for (std::size_t at = 0; at < expected.size(); ++at) {
        SCOPED_TRACE(story[at].title);
        EXPECT_TRUE(starts_with(story[at].title, expected[at].first));
        const auto& causes = expected[at].second;
        EXPECT_NE(std::find(causes.begin(), causes.end(), story[at].cause), causes.end()) << story[at].cause;
    }
}

} // namespace vantrel::interface

int main(int argc, char** argv) {
    // Comes before any test, since the tests write to and delete from all three directories. The
    // owner has to create sockets in /tmp, so that directory then gets the usual mode, writable
    // for everyone with the sticky bit.
    vantrel::testing::enter_private_mounts({"/run", "/etc/systemd/system", "/tmp"});
    ::chmod("/tmp", 01777);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
