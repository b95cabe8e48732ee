// The interface's controller against the real helper and the real stand-in Core, in a private
// mount namespace with its own /run, /tmp and /etc/systemd/system. The controller runs on this
// test's GLib main loop as the helper's owner, as the desktop app does; the test goes back to
// root only to start and stop the helper.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gio/gio.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/system.hpp"
#include "client/package_facts.hpp"
#include "controller.hpp"
#include "helper_process.hpp"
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

constexpr std::uint32_t OWNER = 4242;
const std::string SOCKET = "/run/vantrel/helper.sock";
const std::string UNIT = "/etc/systemd/system/vantrel-helper.service";
const std::string RUNTIME = "/run/user/4242";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the main loop until `done` holds; false when `limit` passes first.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
    const guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(wake);
    return met;
}

void spin_for(std::chrono::milliseconds time) {
    const gint64 until = g_get_monotonic_time() + time.count() * 1000;
    spin_until([&] { return g_get_monotonic_time() >= until; }, time + 1s);
}

// The process's user IDs: root while the test sets up, the owner while the controller runs.
void become_owner() {
    gid_t groups[] = {OWNER};
    ASSERT_EQ(::setgroups(1, groups), 0);
    ASSERT_EQ(::setresgid(OWNER, OWNER, 0), 0);
    // The saved user ID stays root, so the test can become root again.
    ASSERT_EQ(::setresuid(OWNER, OWNER, 0), 0);
}

void become_root() {
    ASSERT_EQ(::setresuid(0, 0, 0), 0);
    ASSERT_EQ(::setresgid(0, 0, 0), 0);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
}

// Root for as long as the value lives, for what only root may do (signal the helper).
class AsRoot {
public:
    AsRoot() { EXPECT_EQ(::setresuid(-1, 0, -1), 0); }
    ~AsRoot() { EXPECT_EQ(::setresuid(-1, OWNER, -1), 0); }
};

struct ProcessIds {
    uid_t real = 0;
    uid_t effective = 0;
};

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

bool running(pid_t pid) { return ids_of(pid).has_value(); }

std::optional<struct stat> file_status(const std::string& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        return std::nullopt;
    }
    return found;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink(SOCKET.c_str());
        testing::make_directory("/run/vantrel", 0755);
        testing::make_directory(RUNTIME, 0700);
        ASSERT_EQ(::chown(RUNTIME.c_str(), OWNER, OWNER), 0);
        std::ofstream unit(UNIT);
        unit << "[Unit]\nDescription=Vantrel Helper\n\n[Service]\nType=simple\nExecStart=\"" << testing::helper_binary()
             << "\"\nGroup=" << OWNER << "\nEnvironment=QUORVEX_HELPER_OWNER_UID=" << OWNER
             << "\nEnvironment=QUORVEX_HELPER_OWNER_GID=" << OWNER << "\nRuntimeDirectory=vantrel\n";
    }

    void TearDown() override {
        controller_.reset();
        become_root();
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

    void start_helper() {
        HelperLaunch launch;
        launch.env["QUORVEX_HELPER_OWNER_UID"] = std::to_string(OWNER);
        launch.env["QUORVEX_HELPER_OWNER_GID"] = std::to_string(OWNER);
        launch.gid = OWNER;
        helper_ = std::make_unique<HelperProcess>(launch);
        ASSERT_TRUE(helper_->wait_for_socket(SOCKET));
    }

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
        controller_ = Controller::create(settings());
        controller_->start();
        controller_->set_watching(true);
    }

    std::string state() const { return controller_->screen().state; }

    void wait_for_state(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
        ASSERT_TRUE(spin_until([&] { return starts_with(state(), prefix); }, limit))
            << "state: " << state() << "\ndetail: " << controller_->screen().detail
            << "\nnotice: " << controller_->screen().notice;
    }

    void connect_and_wait() {
        wait_for_state("Ready");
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
    wait_for_state("Ready");
    EXPECT_TRUE(contains(controller_->screen().detail, "ready for you")) << controller_->screen().detail;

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
    EXPECT_TRUE(contains(state(), "Core PID " + std::to_string(core_pid_))) << state();
    auto ids = ids_of(core_pid_);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->real, OWNER);
    EXPECT_EQ(ids->effective, 0u);
    EXPECT_TRUE(controller_->screen().disconnect_enabled);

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
    EXPECT_EQ(state(), "Stopping…");
    EXPECT_FALSE(controller_->screen().disconnect_enabled);
    wait_for_state("Ready");
    EXPECT_EQ(controller_->screen().notice, "Disconnected.");
    EXPECT_FALSE(running(core_pid_));
    EXPECT_FALSE(file_status(path)) << "the control socket outlived its session";
    EXPECT_FALSE(file_status(ControllerAccess::store(*controller_).file())) << "the session is still remembered";
}

TEST_F(ControllerTest, SaysSoWhenTheCoreEndsByItself) {
    start_helper();
    become_owner();
    open_window();
    connect_and_wait();
    const std::string path = *ControllerAccess::control_socket_path(*controller_);

    // The Core runs with the user's real user ID, so the user may end it.
    ASSERT_EQ(::kill(core_pid_, SIGKILL), 0);
    wait_for_state("Ready");
    const std::string notice = controller_->screen().notice;
    EXPECT_TRUE(starts_with(notice, "The Core ended by itself.")) << notice;
    EXPECT_TRUE(contains(notice, "The helper's last log lines:")) << notice;
    EXPECT_TRUE(contains(notice, "Core exited on its own: signal: 9 (SIGKILL)")) << notice;
    EXPECT_TRUE(controller_->screen().connect_enabled);
    EXPECT_FALSE(file_status(path));
    core_pid_ = 0;
}

TEST_F(ControllerTest, TheHelperStoppingWhileConnectedEndsTheSession) {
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
    const std::string notice = controller_->screen().notice;
    EXPECT_TRUE(contains(notice, "The Core was stopped (SIGTERM) without a Disconnect from here.")) << notice;
    EXPECT_FALSE(running(core_pid_));
    EXPECT_FALSE(controller_->screen().connect_enabled);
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
    EXPECT_TRUE(contains(controller_->screen().detail, "3 seconds")) << controller_->screen().detail;
    EXPECT_FALSE(controller_->screen().connect_enabled);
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
    wait_for_state("Ready");
    EXPECT_FALSE(running(core_pid_));
    EXPECT_FALSE(file_status(path));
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
    wait_for_state("Ready", 5s);
    EXPECT_FALSE(file_status(path));
    EXPECT_FALSE(file_status(ControllerAccess::store(*controller_).file()));
    EXPECT_FALSE(ControllerAccess::session_id(*controller_));
}

// A remembered session whose socket another program listens on (one vantrel-helperctl start
// began for it) is neither taken over nor forgotten; the app forgets only its own session.
TEST_F(ControllerTest, LeavesASessionWhoseSocketAnotherProgramListensOn) {
    start_helper();
    become_owner();
    const std::string path = "/tmp/QuorvexSocket_23456.sock";
    const std::string theirs = "fedcba9876543210fedcba9876543210";
    Result<UniqueFd> listener = sys::socket(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(sys::bind(listener->get(), path));
    ASSERT_TRUE(sys::listen(listener->get(), 4));
    const auto bound = file_status(path);
    ASSERT_TRUE(bound);
    const SessionStore store(RUNTIME);
    ASSERT_TRUE(store.save({theirs, path, std::nullopt, std::nullopt}));

    open_window();
    EXPECT_FALSE(ControllerAccess::session_id(*controller_));
    wait_for_state("Ready", 5s);
    spin_for(2s); // longer than the grace time of a resumed session
    const auto still = file_status(path);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->st_ino, bound->st_ino) << "the socket was taken over";
    EXPECT_EQ(store.load().value_or(RememberedSession{}).id, theirs);

    // The app's own session ends; the one remembered since is not the app's to forget.
    connect_and_wait();
    ASSERT_TRUE(store.save({theirs, path, std::nullopt, std::nullopt}));
    controller_->disconnect();
    wait_for_state("Ready");
    EXPECT_FALSE(running(core_pid_));
    EXPECT_EQ(store.load().value_or(RememberedSession{}).id, theirs);
}

TEST(SetUpCommand, RunsOnlyThroughPkexecSinceAWindowCannotAnswerSudo) {
    using client::RootTools;
    const std::vector<std::string> with_pkexec{"pkexec", std::string(client::packaged_helper()), "install"};
    const struct {
        RootTools tools;
        std::vector<std::string> command;
    } cases[] = {
        {{.pkexec = true, .helper_action = true, .sudo = true}, with_pkexec},
        {{.pkexec = true, .helper_action = false, .sudo = false}, with_pkexec},
        {{.pkexec = true, .helper_action = false, .sudo = true}, {}},
        {{.pkexec = false, .helper_action = false, .sudo = true}, {}},
        {{.pkexec = false, .helper_action = false, .sudo = false}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set_up_command(c.tools), c.command)
            << "pkexec " << c.tools.pkexec << ", action " << c.tools.helper_action << ", sudo " << c.tools.sudo;
    }
}

TEST_F(ControllerTest, SetUpWaitsForAuthorisationAndReportsHowItEnded) {
    ::unlink(UNIT.c_str());
    become_owner();
    struct Row {
        const char* script;
        const char* notice;
    };
    for (const Row& row : {
             // pkexec's status when the password dialog was dismissed: no error.
             Row{"sleep 0.3; exit 126", "Set up was cancelled; nothing was changed."},
             Row{"sleep 0.3; echo 'Error: run systemctl daemon-reload' >&2; exit 1",
                 "Set up failed: Error: run systemctl daemon-reload"},
             Row{"sleep 0.3; echo 'Not authorized.' >&2; exit 127", "Set up was not authorised: Not authorized."},
             Row{"printf 'Error: bad \\377 byte\\n' >&2; exit 1", "Set up failed: Error: bad \uFFFD byte"},
         }) {
        SCOPED_TRACE(row.script);
        Controller::Settings with_script = settings();
        with_script.set_up_command = {"/bin/sh", "-c", row.script};
        controller_ = Controller::create(with_script);
        controller_->start();
        controller_->set_watching(true);
        wait_for_state("Not set up");
        EXPECT_TRUE(controller_->screen().set_up_enabled);
        EXPECT_EQ(controller_->screen().main_action, Screen::Action::SetUp);

        controller_->main_action();
        EXPECT_EQ(state(), "Setting up: waiting for authorisation…");
        EXPECT_FALSE(controller_->screen().set_up_enabled);
        ASSERT_TRUE(spin_until([&] { return !controller_->screen().notice.empty(); }));
        EXPECT_EQ(controller_->screen().notice, row.notice);
        wait_for_state("Not set up");
    }
}

TEST_F(ControllerTest, LooksAtTheHelperOnlyWhileTheWindowIsWatched) {
    start_helper();
    become_owner();
    open_window();
    wait_for_state("Ready");

    controller_->set_watching(false);
    spin_for(300ms); // a check already out may still come back
    {
        AsRoot root;
        ASSERT_EQ(::unlink(UNIT.c_str()), 0);
    }
    spin_for(1500ms);
    EXPECT_EQ(state(), "Ready") << "the helper was asked while nobody looked";

    controller_->set_watching(true);
    wait_for_state("Not set up", 5s);
    // These settings name no way to register: Set up stays off and the next steps say what to run.
    EXPECT_FALSE(controller_->screen().set_up_enabled);
    EXPECT_EQ(controller_->screen().main_action, Screen::Action::None);
    EXPECT_FALSE(controller_->screen().next.empty());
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
    EXPECT_FALSE(controller_->screen().connect_enabled);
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
    EXPECT_TRUE(contains(controller_->screen().detail, "registered for another user")) << controller_->screen().detail;
    controller_.reset();
    ::setenv("PATH", path.c_str(), 1);
}

} // namespace
} // namespace vantrel::interface

int main(int argc, char** argv) {
    vantrel::testing::enter_private_mounts({"/run", "/etc/systemd/system", "/tmp"});
    ::chmod("/tmp", 01777);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
