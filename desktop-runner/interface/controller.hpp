#pragma once

#include <chrono>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/control_protocol.hpp"
#include "client/diagnosis.hpp"
#include "client/root_command.hpp"
#include "client/session_store.hpp"
#include "control_socket.hpp"
#include "screen.hpp"

namespace vantrel::interface {

using client::RememberedSession;
using client::SessionStore;

// Log lines kept for the pane, the newest; the helper itself keeps far fewer.
inline constexpr std::size_t KEPT_LOG_LINES = 5000;

// The registration as Set up runs it: the pkexec way only, since a window cannot answer sudo's
// password prompt; empty when this machine offers none.
std::vector<std::string> set_up_command(const client::RootTools& tools);

// Everything the window does apart from drawing: it asks the helper (each kind of question on a
// worker thread, one at a time), runs the registration through pkexec, listens on the Core's
// control socket, remembers the session, and keeps the SessionModel that the window draws. It
// lives on the GLib main loop of the thread that made it and needs no display, so tests drive it
// without one.
class Controller : public std::enable_shared_from_this<Controller> {
public:
    struct Settings {
        std::string helper_socket = std::string(client::HELPER_SOCKET_PATH);
        // Where the session is remembered; empty remembers nothing.
        std::string runtime_directory;
        // The registration, run when the user asks to set the helper up; empty when it cannot
        // run from here, which leaves Set up disabled.
        std::vector<std::string> set_up_command;
        std::chrono::milliseconds check_interval{5000};
        std::chrono::milliseconds logs_interval{2000};
        // How long a remembered session's Core has to report before the session is forgotten;
        // a Core that runs tries to connect again every second.
        std::chrono::milliseconds resume_grace{4000};
        // The password dialog waits for a person, so this is generous.
        std::chrono::milliseconds set_up_limit{std::chrono::minutes(5)};
    };

    // The settings of this process: the helper's socket, XDG_RUNTIME_DIR and the packaged helper.
    static Settings default_settings();

    static std::shared_ptr<Controller> create(Settings settings);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Takes up a remembered session, if there is one, and begins looking at the helper every
    // check interval, whether or not the window is on show: a hidden app in the status area
    // still notices a stopped or restarted service and a removed registration.
    void start();
    // Whether someone can see the window: the log and the clocks on screen are kept current
    // only then.
    void set_watching(bool watching);
    // Looks at the helper again now (the window got the focus back, for instance).
    void refresh();
    // Looks at the helper now, without reading its log: for a window nobody sees.
    void check();

    void set_up();
    void connect();
    void disconnect();
    // Stops what is under way: a connection and the Core it produced, Set up and its password
    // dialog, or the attempts to connect again after a drop.
    void cancel();
    // Forgets what the window says about the last drop or failure.
    void dismiss();
    // What Enter does in the current state.
    void main_action();

    Screen screen() const;
    // The log lines kept for the pane, oldest first, as the pane shows them (shown_line): the
    // newest that fit in KEPT_LOG_LINES lines and KEPT_LOG_BYTES bytes.
    const std::vector<std::string>& log_lines() const { return log_; }
    // What reached the controller from outside and when (g_get_monotonic_time): "helper-check",
    // "helper-logs", "helper-start", "helper-stop" (a reply of the helper, timed as it came back
    // on its worker thread), "core-up", "core-down", "core-ended" (the Core), "set-up-done" (the
    // registration's end). Set only while the change it brings is being handled, so that a
    // window that times its drawing knows what it answers; empty otherwise.
    struct Cause {
        const char* what = nullptr;
        std::int64_t at = 0;
    };
    const Cause& cause() const { return cause_; }
    // What the state stands on, for the indicator and the notifications beside the window.
    const SessionModel& model() const { return model_; }
    // Why the helper's log could not be read the last time, or empty.
    const std::string& log_error() const { return log_error_; }

    // Called on the main loop after every change of the screen.
    std::function<void()> on_changed;
    // Called with log lines not shown before, as log_lines() keeps them; `restarted` when the
    // helper's log began anew (the lines then begin with a mark that says so, unless they are
    // the first).
    std::function<void(const std::vector<std::string>& lines, bool restarted)> on_log;

private:
    // The tests' look inside (defined by them): the model, the log, the session and its store.
    friend struct ControllerAccess;

    explicit Controller(Settings settings);

    void changed();
    // Sets the timer for the next attempt to connect again, while the model wants one.
    void follow_wish();
    void reconnect_due();
    void request_check();
    void request_logs();
    void run_check();
    // What a read of the helper's log is for, beside the pane.
    enum class LogRead { Plain, CoreGone, StopCheck };
    void run_logs(LogRead purpose);

    void start_check_timer();
    void start_timers();
    void stop_timers();
    // Ends the pkexec run of Set up: the password dialog goes with it.
    void cancel_set_up();
    void update_tick();

    void listen(ControlSocket socket);
    void accept_peer();
    // Whether a connection from `peer` may speak for this session's Core.
    bool may_be_core(const ucred& peer) const;
    void read_peer();
    void close_peer();
    void handle_line(const std::string& line);
    void handle_event(const client::ControlEvent& event);
    void core_up(pid_t pid);
    void peer_gone();
    // Watches process `pid`, the Core, for its end; false when it has ended already.
    bool watch_core(pid_t pid);
    void core_ended();
    // Reads the helper's log for how the Core ended, after the read under way if one is.
    void read_how_core_ended();
    void check_helper_shutdown();
    void keep_log(const std::vector<std::string>& lines, bool restarted);
    void remember();
    void end_session();
    void resume_expired();
    // Asks the helper to stop this session's Core.
    void run_stop();

    // Runs `work` on a worker thread and `finish` on this loop afterwards, unless the controller
    // is gone by then; `finish` runs with `cause` (what the work asked) as the cause.
    void in_thread(const char* cause, std::function<void()> work, std::function<void(Controller&)> finish);
    // Calls `Due` once, `delay` from now, in place of a call `Timer` still waits for; `Timer`
    // holds the source until then.
    template <guint Controller::*Timer, void (Controller::*Due)()>
    void call_once_after(std::chrono::milliseconds delay);
    // Handles `handle` with `what`, arriving now or `at`, as the cause.
    template <class Handle>
    void caused_by(const char* what, std::int64_t at, Handle&& handle);

    static gboolean listen_ready(gint fd, GIOCondition condition, gpointer self);
    static gboolean peer_ready(gint fd, GIOCondition condition, gpointer self);
    static gboolean core_exited(gint fd, GIOCondition condition, gpointer self);

    Settings settings_;
    client::Context context_;
    SessionStore store_;
    SessionModel model_;
    bool watching_ = false;

    // A question of a kind is out, and one more is wanted once it is answered. Where the session
    // stands (setting up, starting, stopping) is the model's alone.
    bool checking_ = false;
    bool check_again_ = false;
    bool fetching_logs_ = false;
    // The Core ended; the helper's log is to say how.
    bool core_gone_pending_ = false;
    // A read of the log was out when the Core's end was to be read; another follows it.
    bool gone_fetch_waiting_ = false;

    // What each timer waits for.
    guint next_check_timer_ = 0;
    guint next_logs_timer_ = 0;
    guint next_second_timer_ = 0;
    guint remembered_core_timer_ = 0;
    guint helper_reaped_timer_ = 0;
    guint reconnect_timer_ = 0;
    guint helper_shutdown_timer_ = 0;
    // The model's time of the attempt reconnect_timer_ is set for.
    std::int64_t reconnect_timer_for_ = 0;

    std::optional<RememberedSession> session_;
    std::optional<ControlSocket> listener_;
    guint listen_watch_ = 0;
    UniqueFd peer_;
    // The process at the other end, as the kernel recorded it.
    pid_t peer_pid_ = 0;
    guint peer_watch_ = 0;
    client::ControlLineReader reader_;
    // An "up" that came before the helper's start reply named the Core's PID.
    std::optional<pid_t> early_up_;
    // The Core's process, readable once it has ended: only that says the Core is gone, not a
    // closed connection.
    UniqueFd core_pidfd_;
    pid_t watched_pid_ = 0;
    guint core_watch_ = 0;

    // The helper's last reply, to tell what is new in the next.
    std::vector<std::string> helper_log_;
    std::vector<std::string> log_;
    std::size_t log_bytes_ = 0;
    std::string log_error_;
    GCancellable* cancellable_ = nullptr;
    // The pkexec run of Set up while it waits, and what cancels reading from it; the phase it
    // stands for is the model's.
    GSubprocess* set_up_process_ = nullptr;
    GCancellable* set_up_cancellable_ = nullptr;
    Cause cause_;
};

} // namespace vantrel::interface
