#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::interface {

// What the last look at the helper found. The facts are those `vantrel-helperctl status`
// reports; the window puts them in its own words.
struct Readiness {
    enum class Kind {
        // Not looked yet.
        Unknown,
        Ready,
        // Not registered: the user can set it up from here.
        NotSetUp,
        // Registered for another user of this computer.
        OtherUser,
        // Registered for this user, but the service does not run.
        ServiceStopped,
        // A helper of another build, which does not accept this app's Core.
        OtherBuild,
        // The user is root, whom the helper never serves.
        AsRoot,
        // Anything else that keeps the helper from serving this user.
        Unavailable,
    };
    Kind kind = Kind::Unknown;
    // The status command's sentence: "vantrel-helper is ready for you (alice, UID 1000).".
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
    // The registration is done; the service has not answered yet.
    ServiceStarting,
    // The start request is out.
    Starting,
    // The helper started the Core; it has not reported on the control socket yet.
    WaitingForCore,
    // A session remembered from an earlier run of the app: waiting for its Core to report.
    Resuming,
    Connected,
    // A Disconnect, or a Cancel while connecting: the stop is out, or waits for the start reply
    // that names the Core to stop.
    Stopping,
};

// How a connection ended that nobody ended from this window.
struct CoreGone {
    // The helper's latest log lines, as the pane shows them.
    std::vector<std::string> last_lines;
    // Whether the helper answered when its log was read after the end.
    bool helper_answered = true;
    // Whether the helper's log began anew since the session started: the service restarted.
    bool helper_restarted = false;
};

// What the window shows: the state in a word or two, one sentence, one action. Everything a
// person needs only to report a fault goes under Details.
struct Screen {
    // What the colour and the icon say.
    enum class Kind { Disconnected, Connecting, Connected, Problem };
    enum class Action { None, SetUp, Connect, Disconnect, Cancel };

    Kind kind = Kind::Disconnected;
    // "Connected · 0:04".
    std::string state;
    // The state without counters ("Connected"), for the window title and for announcing a
    // change: it changes only when the state does.
    std::string title;
    // One sentence: the cause, or what comes next.
    std::string sentence;
    // A command the person runs in a terminal themselves, shown with Copy; empty for none.
    std::string command;
    // PIDs, paths, the helper's own sentence and next steps, for the Details disclosure.
    std::string details;
    // The one button, whether it works, and what it does where its name does not say (a Cancel
    // that stops reconnecting) or, when it does not work, why.
    Action action = Action::None;
    bool action_enabled = false;
    std::string action_hint;
};

// The state of the window, changed only by the events below and drawn by screen(). Times are
// wall-clock seconds.
class SessionModel {
public:
    void readiness_checked(Readiness readiness);
    // Whether Set up can run here (pkexec is installed); when it cannot, the window offers the
    // command for a terminal.
    void offer_set_up(bool possible) { set_up_possible_ = possible; }

    void set_up_started();
    // The person cancelled Set up while the password dialog was open: as a dismissed dialog, it
    // needs no word.
    void set_up_cancelled();
    // pkexec's exit status and what it and the helper wrote on standard error.
    void set_up_finished(int exit_status, const std::string& error_text);
    // pkexec could not be run at all: no password dialog can be had here.
    void set_up_could_not_ask();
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
    // The Core ended without a Disconnect from here.
    void core_gone(const CoreGone& gone);

    // Disconnect while connected, or Cancel while connecting or while the next attempt to
    // connect again waits; false when there is nothing to stop (the wish to be connected ends
    // all the same). After a Cancel during Starting, the stop waits for the start reply
    // (stop_pending()).
    bool disconnect_started();
    // The helper stopped the Core (or had none to stop), or a cancelled start came to nothing.
    void stop_done();
    void stop_failed(const std::string& why);
    // The helper's log began anew: the service restarted. A drop blamed on a stopped service
    // was a restart when the helper answers again without having been seen down.
    void helper_log_restarted();
    // A second look at the helper a moment after a stop from elsewhere: a helper that no longer
    // answers, or whose log began anew, was the service stopping (as for an upgrade), and the
    // wish to be connected holds after all.
    void stop_checked(bool helper_answered, bool log_restarted);
    // The person dismissed what the window says about the last drop or failure.
    void dismiss();
    // The next attempt to connect again is set for `now` plus the back-off; each one unanswered
    // by a connection waits longer.
    void reconnect_planned(std::int64_t now);

    // The person wants to be connected, the connection is gone, and no attempt is set yet.
    bool reconnect_wanted() const { return wish_ && phase_ == Phase::Idle && !retry_at_; }
    // When the next attempt to connect again is due; before any wall-clock time when at once.
    std::optional<std::int64_t> reconnect_at() const {
        return wish_ && phase_ == Phase::Idle ? retry_at_ : std::nullopt;
    }

    Phase phase() const { return phase_; }
    // Connecting in any way: a Cancel stops it.
    bool connecting() const {
        return phase_ == Phase::Starting || phase_ == Phase::WaitingForCore || phase_ == Phase::Resuming;
    }
    // A Cancel came before the start reply: the reply's Core is to be stopped.
    bool stop_pending() const { return phase_ == Phase::Stopping && before_stop_ == Phase::Starting; }
    // The start request is out and its reply, which names the Core, has not come.
    bool start_outstanding() const { return phase_ == Phase::Starting || stop_pending(); }
    // The last drop looked like a stop from another program; stop_checked() is to tell.
    bool stop_to_check() const { return stop_to_check_; }
    // The window still tells of the last drop, or counts down to connecting again after it.
    bool loss_told() const { return drop_.has_value() || reconnect_at().has_value(); }
    const Readiness& readiness() const { return readiness_; }
    std::optional<pid_t> core_pid() const { return core_pid_; }

    Screen screen(std::int64_t now) const;

private:
    // What went wrong last, shown only while the state that raised it lasts.
    struct Notice {
        enum class Kind {
            None,
            PasswordNotAccepted,
            NoPasswordDialog,
            SetUpFailed,
            StartFailed,
            StopFailed,
            // The connection ended without a Disconnect from here.
            Lost,
        };
        Kind kind = Kind::None;
        std::string sentence;
        std::string details;
        // The state title it belongs to; it goes when the title changes.
        std::string owner;
    };
    enum class Drop { CoreEnded, ServiceStopped, ServiceRestarted, StoppedElsewhere };

    Screen base_screen(std::int64_t now) const;
    // What the notice changes in the screen it belongs to.
    void with_notice(Screen& screen) const;
    void raise(Notice::Kind kind, std::string sentence, std::string details);
    // Called after every event: a notice whose state has gone goes too.
    void settle();

    Readiness readiness_;
    bool set_up_possible_ = true;
    Phase phase_ = Phase::Idle;
    // The phase to go back to when a stop fails.
    Phase before_stop_ = Phase::Idle;
    // Readiness checks left in which the service may still be coming up after Set up.
    int service_checks_left_ = 0;
    std::optional<pid_t> core_pid_;
    std::int64_t connected_since_ = 0;
    std::optional<std::string> last_word_;
    std::string control_socket_;
    std::optional<Drop> drop_;
    // How the helper's log says the Core ended by itself ("signal: 9 (SIGKILL)"), or empty.
    std::string exit_;
    Notice notice_;
    // The person asked to be connected (Connect, or a session kept from before) and has not
    // disconnected since, here or elsewhere.
    bool wish_ = false;
    // Attempts to connect again since the last connection.
    int attempts_ = 0;
    std::optional<std::int64_t> retry_at_;
    // The helper's log began anew while this session ran: the service restarted under it.
    bool restarted_in_session_ = false;
    // The Core was told to stop while the helper answered: it may have been the helper's own
    // shutdown, which it does before it stops answering.
    bool stop_to_check_ = false;
};

// How long the attempt after `attempts` unanswered ones waits: 1, 2, 4, 8, 16, then 30 s.
std::int64_t reconnect_delay(int attempts);

// "0:42", "12:03" or "1:02:03".
std::string duration_text(std::int64_t seconds);

// What Set up tells a person who has to run it in a terminal.
inline constexpr char TERMINAL_SET_UP[] = "vantrel-helperctl setup";

} // namespace vantrel::interface
