#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::interface {

// What the last look at the helper found, in the words `vantrel-helperctl status` uses.
struct Readiness {
    enum class Kind {
        // Not looked yet.
        Unknown,
        Ready,
        // Not registered: the user can set it up from here.
        NotSetUp,
        // Anything else that keeps the helper from serving this user.
        Unavailable,
    };
    Kind kind = Kind::Unknown;
    // "vantrel-helper is ready for you (alice, UID 1000)." or "vantrel-helper is not ready: ...".
    std::string sentence;
    std::vector<std::string> next;
    // The command that comes next when only an administrator or another user can run it.
    std::string command;
};

// Where the session of this window stands.
enum class Phase {
    Idle,
    // pkexec runs the registration and waits for the password dialog.
    SettingUp,
    // The start request is out.
    Starting,
    // The helper started the Core; it has not reported on the control socket yet.
    WaitingForCore,
    // A session remembered from an earlier run of the app: waiting for its Core to report.
    Resuming,
    Connected,
    Stopping,
};

// What the window shows and which of its buttons work.
struct Screen {
    std::string state;
    // The state in a word or two, for the window title and for announcing a change: it holds no
    // counters, so it changes only when the state does.
    std::string title;
    std::string detail;
    std::vector<std::string> next;
    std::string command;
    std::string notice;
    bool show_set_up = false;
    bool set_up_enabled = false;
    bool connect_enabled = false;
    bool show_disconnect = false;
    bool disconnect_enabled = false;
    enum class Action { None, SetUp, Connect, Disconnect };
    // What Enter does.
    Action main_action = Action::None;
};

// The state of the window, changed only by the events below and drawn by screen(). Times are
// monotonic seconds.
class SessionModel {
public:
    void readiness_checked(Readiness readiness);
    // Whether Set up can run here; when it cannot, the next steps say what to run instead.
    void offer_set_up(bool possible) { set_up_possible_ = possible; }

    void set_up_started();
    // pkexec's exit status and what the helper wrote on standard error.
    void set_up_finished(int exit_status, const std::string& error_text);
    void set_up_failed(const std::string& why);

    void connect_started();
    void start_replied(pid_t pid);
    void start_failed(const std::string& why);
    void resume_started(const std::string& control_socket);
    // The remembered session's Core did not report in its grace time.
    void resume_gave_up();

    // `up <pid>` arrived; `since` is when this session was first connected.
    void core_up(pid_t pid, std::int64_t since);
    // `down <reason>` arrived; false when the Core had said so already.
    bool core_down(const std::string& reason);
    // The Core's connection closed; `last_lines` are the helper's latest log lines.
    void core_gone(const std::vector<std::string>& last_lines);

    void disconnect_started();
    // The helper stopped the Core (or had none to stop).
    void stop_done();
    void stop_failed(const std::string& why);

    Phase phase() const { return phase_; }
    const Readiness& readiness() const { return readiness_; }
    std::optional<pid_t> core_pid() const { return core_pid_; }

    Screen screen(std::int64_t now) const;

private:
    Readiness readiness_;
    bool set_up_possible_ = true;
    Phase phase_ = Phase::Idle;
    // The phase to go back to when a stop fails.
    Phase before_stop_ = Phase::Idle;
    std::optional<pid_t> core_pid_;
    std::int64_t connected_since_ = 0;
    std::optional<std::string> last_word_;
    std::string control_socket_;
    std::string notice_;
};

// "0:42", "12:03" or "1:02:03".
std::string duration_text(std::int64_t seconds);

} // namespace vantrel::interface
