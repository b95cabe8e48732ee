#include "controller.hpp"

#include "base/translation.hpp"

#include <algorithm>
#include <csignal>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/system.hpp"
#include "client/log_follow.hpp"
#include "client/package_facts.hpp"
#include "protocol/protocol.hpp"
#include "client/root_command.hpp"
#include "client/running_core.hpp"
#include "helper_calls.hpp"
#include "log_text.hpp"

namespace vantrel::interface {

namespace {

// The helper lines shown with a Core that ended by itself.
constexpr std::size_t LAST_LINES = 5;
// How long after the Core's connection closed the helper's log is read for how it ended.
constexpr std::chrono::milliseconds GONE_LOG_DELAY{300};
// How long after a stop from elsewhere the helper is looked at again: a service that stops
// has gone by then, or has started anew.
constexpr std::chrono::milliseconds HELPER_SHUTDOWN_DELAY{1500};
// Bytes of log lines kept for the pane at most, beside KEPT_LOG_LINES lines.
constexpr std::size_t KEPT_LOG_BYTES = std::size_t{1} << 20;
// What one turn of the main loop reads from the Core's connection at most: a Core that floods
// it is read a piece at a time, and the window goes on drawing in between.
constexpr std::size_t READ_PER_TURN = 4096;

// Wall time rather than monotonic time, because the start of a connection is stored with the
// session and compared again in a later run.
std::int64_t wall_seconds() { return g_get_real_time() / G_USEC_PER_SEC; }

// Joins the message and its causes into one line: message "a" with causes "b" and "c" gives "a: b:
// c".
std::string error_text(const ErrorChain& error) {
    std::string text = error.message();
    for (const auto& cause : error.causes()) {
        text += ": " + cause;
    }
    return text;
}

struct Job {
    std::function<void()> work;
    std::function<void(Controller&)> finish;
    std::weak_ptr<Controller> owner;
    const char* cause = nullptr;
    // When the work was done, on the worker thread: the helper's answer was in by then.
    std::int64_t done_at = 0;
};

void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    job->work();
    job->done_at = g_get_monotonic_time();
    g_task_return_boolean(task, TRUE);
}

// What a pkexec run hands back to the main loop.
struct SetUpRun {
    std::weak_ptr<Controller> owner;
    std::function<void(Controller&, int status, const std::string& error_text)> finish;
    // An owned reference, released at the end of the completion callback; the time limit needs it
    // to end the process.
    GSubprocess* process = nullptr;
    // Zero once it has fired, so the completion callback does not remove a source that is already
    // gone.
    guint timer = 0;
    bool timed_out = false;
};

} // namespace

Controller::Settings Controller::default_settings() {
    Settings settings;
    // The variable may be unset, and a std::string must not be built from a null pointer, hence
    // the empty text.
    const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
    settings.runtime_directory = runtime != nullptr ? runtime : "";
    settings.set_up_command = set_up_command(client::find_root_tools());
    return settings;
}

std::vector<std::string> set_up_command(const client::RootTools& tools) {
    for (auto& words :
         root_invocations(tools, client::RootFor::Helper, {std::string(client::packaged_helper()), "install"})) {
        if (words.front() == tools.pkexec) {
            return std::move(words);
        }
    }
    return {};
}

// The constructor is reached through here so that a shared_ptr owns the object; without one,
// weak_from_this() would give the jobs an empty owner and their results would be lost.
std::shared_ptr<Controller> Controller::create(Settings settings) {
    return std::shared_ptr<Controller>(new Controller(std::move(settings)));
}

// The parameter is moved from first, so the later initialisers read settings_ instead. This relies
// on settings_ being declared before context_ and store_ in the class.
Controller::Controller(Settings settings)
    : settings_(std::move(settings)),
      context_(window_context(settings_.helper_socket)),
      store_(settings_.runtime_directory),
      cancellable_(g_cancellable_new()) {
    model_.offer_set_up(!settings_.set_up_command.empty());
}

Controller::~Controller() {
    // A Core that runs keeps running: its socket file and the remembered session stay for the
    // next run of the app; only this process's descriptors and sources go.
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
    // A password dialog still open is left to the person: only reading from it ends.
    if (set_up_cancellable_ != nullptr) {
        g_cancellable_cancel(set_up_cancellable_);
    }
    g_clear_object(&set_up_cancellable_);
    g_clear_object(&set_up_process_);
    stop_timers();
    g_clear_handle_id(&remembered_core_timer_, g_source_remove);
    g_clear_handle_id(&helper_reaped_timer_, g_source_remove);
    g_clear_handle_id(&reconnect_timer_, g_source_remove);
    g_clear_handle_id(&helper_shutdown_timer_, g_source_remove);
    g_clear_handle_id(&listen_watch_, g_source_remove);
    g_clear_handle_id(&peer_watch_, g_source_remove);
    g_clear_handle_id(&core_watch_, g_source_remove);
}

template <guint Controller::*Timer, void (Controller::*Due)()>
void Controller::call_once_after(std::chrono::milliseconds delay) {
    g_clear_handle_id(&(this->*Timer), g_source_remove);
    this->*Timer = g_timeout_add(
        static_cast<guint>(delay.count()),
        [](gpointer self) -> gboolean {
            auto* controller = static_cast<Controller*>(self);
            controller->*Timer = 0;
            (controller->*Due)();
            return G_SOURCE_REMOVE;
        },
        this);
}

void Controller::changed() {
    follow_wish();
    if (on_changed) {
        on_changed();
    }
}

void Controller::follow_wish() {
    if (model_.reconnect_wanted()) {
        model_.reconnect_planned(wall_seconds());
    }
    const std::optional<std::int64_t> at = model_.reconnect_at();
    if (!at) {
        g_clear_handle_id(&reconnect_timer_, g_source_remove);
        update_tick();
        return;
    }
    if (reconnect_timer_ != 0 && reconnect_timer_for_ == *at) {
        return;
    }
    reconnect_timer_for_ = *at;
    const std::int64_t wait = std::max<std::int64_t>(0, *at - wall_seconds());
    call_once_after<&Controller::reconnect_timer_, &Controller::reconnect_due>(std::chrono::seconds(wait));
    update_tick();
}

void Controller::reconnect_due() {
    if (!model_.reconnect_at()) {
        return;
    }
    if (model_.readiness().kind == Readiness::Kind::Ready) {
        connect();
        return;
    }
    // The service is not back yet: the next attempt waits longer, and a look now may find it
    // back before then.
    model_.reconnect_planned(wall_seconds());
    request_check();
    changed();
}

Screen Controller::screen() const { return model_.screen(wall_seconds()); }

template <class Handle>
void Controller::caused_by(const char* what, std::int64_t at, Handle&& handle) {
    const Cause before = cause_;
    cause_ = Cause{what, at};
    handle();
    cause_ = before;
}

void Controller::in_thread(const char* cause, std::function<void()> work, std::function<void(Controller&)> finish) {
    GAsyncReadyCallback done = [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        if (auto owner = job->owner.lock()) {
            owner->caused_by(job->cause, job->done_at, [&] { job->finish(*owner); });
        }
    };
    GTask* task = g_task_new(nullptr, cancellable_, done, nullptr);
    g_task_set_task_data(task, new Job{std::move(work), std::move(finish), weak_from_this(), cause, 0},
                         [](gpointer data) { delete static_cast<Job*>(data); });
    g_task_run_in_thread(task, run_job);
    g_object_unref(task);
}

void Controller::start() {
    // The first look is the window's to ask for, once its first frame is drawn: a change made
    // before the accessibility bridge knows its listeners reaches no screen reader, and the state
    // would never be announced.
    start_check_timer();
    std::optional<RememberedSession> remembered = store_.load();
    if (!remembered) {
        return;
    }
    bool held = false;
    Result<ControlSocket> socket = ControlSocket::listen_again(remembered->control_socket, &held);
    if (!socket) {
        // Another program listens there (a session vantrel-helperctl started for it), or
        // someone else holds the path: that session's Core may run on, and it is not this app's
        // to take over or to forget. Otherwise nothing can hear from that Core any more, and a
        // Connect starts afresh.
        if (!held) {
            store_.forget_if(remembered->id);
        }
        return;
    }
    session_ = std::move(remembered);
    listen(std::move(*socket));
    model_.resume_started(session_->control_socket);
    call_once_after<&Controller::remembered_core_timer_, &Controller::resume_expired>(settings_.resume_grace);
    changed();
}

// The phase is checked again because the session may have moved on before the timer ran.
void Controller::resume_expired() {
    if (model_.phase() != Phase::Resuming) {
        return;
    }
    model_.resume_gave_up();
    end_session();
    changed();
}

void Controller::set_watching(bool watching) {
    if (watching == watching_) {
        return;
    }
    watching_ = watching;
    if (watching_) {
        // A look already under way (the first one, begun while the window was being built) is
        // answer enough.
        if (!checking_) {
            request_check();
        }
        request_logs();
        start_timers();
    } else {
        // The checks go on, once an interval: only they tell a hidden app that the service
        // stopped, came back or lost its registration. The log and the clocks wait for a look.
        g_clear_handle_id(&next_logs_timer_, g_source_remove);
        update_tick();
    }
}

void Controller::refresh() {
    request_check();
    request_logs();
}

void Controller::check() { request_check(); }

void Controller::start_check_timer() {
    if (next_check_timer_ == 0) {
        next_check_timer_ = g_timeout_add(
            static_cast<guint>(settings_.check_interval.count()),
            [](gpointer self) -> gboolean {
                static_cast<Controller*>(self)->request_check();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

void Controller::start_timers() {
    start_check_timer();
    if (next_logs_timer_ == 0) {
        next_logs_timer_ = g_timeout_add(
            static_cast<guint>(settings_.logs_interval.count()),
            [](gpointer self) -> gboolean {
                static_cast<Controller*>(self)->request_logs();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    update_tick();
}

void Controller::stop_timers() {
    g_clear_handle_id(&next_check_timer_, g_source_remove);
    g_clear_handle_id(&next_logs_timer_, g_source_remove);
    g_clear_handle_id(&next_second_timer_, g_source_remove);
}

// The connected time on screen counts up each second, but only while someone looks.
void Controller::update_tick() {
    // The countdown to the next attempt to connect again counts down the same way.
    const bool wanted = watching_ && (model_.phase() == Phase::Connected || model_.reconnect_at());
    if (wanted && next_second_timer_ == 0) {
        next_second_timer_ = g_timeout_add_seconds(
            1,
            [](gpointer self) -> gboolean {
                static_cast<Controller*>(self)->changed();
                return G_SOURCE_CONTINUE;
            },
            this);
    } else if (!wanted) {
        g_clear_handle_id(&next_second_timer_, g_source_remove);
    }
}

// Runs one check at a time. Requests made during a check are merged: three of them lead to a
// single further check, which starts after the present one and so sees whatever prompted them.
void Controller::request_check() {
    if (checking_) {
        check_again_ = true;
        return;
    }
    run_check();
}

void Controller::run_check() {
    checking_ = true;
    check_again_ = false;
    auto result = std::make_shared<Readiness>();
    in_thread("helper-check", [context = context_, result] { *result = check_readiness(context); },
              [result](Controller& self) {
                  self.checking_ = false;
                  self.model_.readiness_checked(std::move(*result));
                  self.changed();
                  if (self.check_again_) {
                      self.run_check();
                  }
              });
}

void Controller::request_logs() {
    if (!fetching_logs_) {
        run_logs(LogRead::Plain);
    }
}

void Controller::run_logs(LogRead purpose) {
    const bool after_core_gone = purpose == LogRead::CoreGone;
    fetching_logs_ = true;
    auto result = std::make_shared<LogsOutcome>();
    in_thread("helper-logs", [context = context_, result] { *result = fetch_logs(context); },
              [result, after_core_gone, purpose](Controller& self) {
                  self.fetching_logs_ = false;
                  if (result->error != self.log_error_) {
                      self.log_error_ = result->error;
                      self.changed();
                  }
                  bool restarted = false;
                  if (result->lines) {
                      const client::LogNews news =
                          client::unseen_lines(self.helper_log_, *result->lines, client::HELPER_LOG_LINES);
                      restarted = news.restarted && !self.helper_log_.empty();
                      if (restarted) {
                          self.model_.helper_log_restarted();
                      }
                      self.helper_log_ = std::move(*result->lines);
                      if (!news.lines.empty() || news.restarted) {
                          self.keep_log(news.lines, news.restarted);
                      }
                  }
                  if (purpose == LogRead::StopCheck && self.model_.stop_to_check()) {
                      self.model_.stop_checked(result->lines.has_value(), restarted);
                      self.changed();
                      self.request_check();
                  }
                  if (self.gone_fetch_waiting_) {
                      // This read began before the Core was gone; the one that tells how it ended
                      // comes now.
                      self.gone_fetch_waiting_ = false;
                      self.run_logs(LogRead::CoreGone);
                      return;
                  }
                  if (after_core_gone && self.core_gone_pending_ && self.model_.phase() != Phase::Stopping) {
                      self.core_gone_pending_ = false;
                      const auto& lines = self.helper_log_;
                      std::vector<std::string> last;
                      for (std::size_t at = lines.size() - std::min(lines.size(), LAST_LINES); at < lines.size();
                           ++at) {
                          last.push_back(shown_line(lines[at]));
                      }
                      self.model_.core_gone(CoreGone{last, result->lines.has_value(), restarted});
                      self.end_session();
                      self.changed();
                      self.request_check();
                      if (self.model_.stop_to_check()) {
                          self.check_helper_shutdown();
                      }
                  }
              });
}

// A helper that is stopping stops its Core first and answers a while longer: a look a moment
// later tells its shutdown from a stop another program asked for.
void Controller::check_helper_shutdown() {
    g_clear_handle_id(&helper_shutdown_timer_, g_source_remove);
    helper_shutdown_timer_ = g_timeout_add(
        static_cast<guint>(HELPER_SHUTDOWN_DELAY.count()),
        [](gpointer self) -> gboolean {
            auto* controller = static_cast<Controller*>(self);
            if (controller->fetching_logs_) {
                // Once the read under way is back.
                return G_SOURCE_CONTINUE;
            }
            controller->helper_shutdown_timer_ = 0;
            controller->run_logs(LogRead::StopCheck);
            return G_SOURCE_REMOVE;
        },
        this);
}

void Controller::keep_log(const std::vector<std::string>& lines, bool restarted) {
    std::vector<std::string> shown;
    if (restarted && !log_.empty()) {
        shown.emplace_back(tr("— the helper's log starts anew —"));
    }
    for (const std::string& line : lines) {
        shown.push_back(shown_line(line));
    }
    for (const std::string& line : shown) {
        log_bytes_ += line.size();
    }
    log_.insert(log_.end(), shown.begin(), shown.end());
    // The oldest go first; the pane lets go of the same lines.
    std::size_t dropped = 0;
    while (dropped < log_.size() && (log_.size() - dropped > KEPT_LOG_LINES || log_bytes_ > KEPT_LOG_BYTES)) {
        log_bytes_ -= log_[dropped].size();
        ++dropped;
    }
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (shown.size() > log_.size()) {
        shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(log_.size()));
    }
    if (on_log) {
        on_log(shown, restarted);
    }
}

void Controller::set_up() {
    if (model_.phase() != Phase::Idle || model_.readiness().kind != Readiness::Kind::NotSetUp ||
        settings_.set_up_command.empty()) {
        return;
    }
    std::vector<const gchar*> argv;
    for (const auto& word : settings_.set_up_command) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    // pkexec's outcome is told by its words (set_up_finished reads them), so it speaks English
    // whatever the user's language; the password dialog is the session's agent's and keeps it.
    g_subprocess_launcher_setenv(launcher, "LC_ALL", "C.UTF-8", TRUE);
    g_subprocess_launcher_unsetenv(launcher, "LANGUAGE");
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (process == nullptr) {
        if (g_error_matches(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)) {
            // pkexec has gone since the app started: the terminal is the way left.
            model_.set_up_could_not_ask();
        } else {
            model_.set_up_failed(error->message);
        }
        g_error_free(error);
        changed();
        return;
    }
    model_.set_up_started();
    set_up_process_ = G_SUBPROCESS(g_object_ref(process));
    set_up_cancellable_ = g_cancellable_new();
    changed();

    auto* run = new SetUpRun{weak_from_this(),
                             [](Controller& self, int status, const std::string& text) {
                                 self.model_.set_up_finished(status, text);
                                 self.changed();
                                 self.refresh();
                             },
                             process, 0, false};
    run->timer = g_timeout_add(
        static_cast<guint>(settings_.set_up_limit.count()),
        [](gpointer data) -> gboolean {
            auto* waiting = static_cast<SetUpRun*>(data);
            waiting->timer = 0;
            waiting->timed_out = true;
            g_subprocess_force_exit(waiting->process);
            return G_SOURCE_REMOVE;
        },
        run);
    // Bytes rather than text: the helper's message is shown even when it is not valid UTF-8.
    g_subprocess_communicate_async(
        process, nullptr, set_up_cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SetUpRun> finished(static_cast<SetUpRun*>(data));
            g_clear_handle_id(&finished->timer, g_source_remove);
            GBytes* standard_error = nullptr;
            GError* failure = nullptr;
            const gboolean read =
                g_subprocess_communicate_finish(G_SUBPROCESS(source), result, nullptr, &standard_error, &failure);
            auto owner = finished->owner.lock();
            if (owner && owner->set_up_process_ == finished->process) {
                g_clear_object(&owner->set_up_process_);
                g_clear_object(&owner->set_up_cancellable_);
            }
            if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                // Cancelled by the person, whose Cancel has said all there is to say, or the
                // controller is going.
            } else if (owner) {
                if (finished->timed_out) {
                    owner->model_.set_up_failed(tr("no answer came from the password dialog within 5 minutes"));
                    owner->changed();
                } else if (!read) {
                    owner->model_.set_up_failed(failure->message);
                    owner->changed();
                } else {
                    const int status = g_subprocess_get_if_exited(G_SUBPROCESS(source))
                                           ? g_subprocess_get_exit_status(G_SUBPROCESS(source))
                                           : 128 + g_subprocess_get_term_sig(G_SUBPROCESS(source));
                    std::string text;
                    if (standard_error != nullptr) {
                        gsize size = 0;
                        const auto* bytes = static_cast<const gchar*>(g_bytes_get_data(standard_error, &size));
                        g_autofree gchar* valid =
                            g_utf8_make_valid(bytes != nullptr ? bytes : "", static_cast<gssize>(size));
                        text = valid;
                    }
                    owner->caused_by("set-up-done", g_get_monotonic_time(),
                                     [&] { finished->finish(*owner, status, text); });
                }
            }
            g_clear_error(&failure);
            g_clear_pointer(&standard_error, g_bytes_unref);
            g_object_unref(finished->process);
        },
        run);
}

void Controller::connect() {
    if (model_.phase() != Phase::Idle || model_.readiness().kind != Readiness::Kind::Ready) {
        return;
    }
    Result<ControlSocket> socket = ControlSocket::create();
    if (!socket) {
        model_.start_failed(error_text(socket.error()));
        changed();
        return;
    }
    Result<std::string> id = new_session_id();
    if (!id) {
        socket->remove();
        model_.start_failed(error_text(id.error()));
        changed();
        return;
    }
    session_ = RememberedSession{*id, socket->path(), std::nullopt, std::nullopt};
    listen(std::move(*socket));
    remember();
    model_.connect_started();
    changed();

    auto result = std::make_shared<StartOutcome>();
    in_thread("helper-start",
              [context = context_, path = session_->control_socket, id = session_->id, result] {
                  *result = start_core(context, path, id);
              },
              [result](Controller& self) {
                  if (result->pid) {
                      const bool cancelled = self.model_.stop_pending();
                      self.model_.start_replied(*result->pid);
                      if (self.session_ && !self.session_->core_pid) {
                          self.session_->core_pid = *result->pid;
                          self.remember();
                          // A Core that ends before it reports is noticed all the same.
                          if (!self.watch_core(*result->pid)) {
                              self.core_ended();
                          }
                          // What connected before the reply was believed only this far.
                          if (self.peer_.valid() && self.peer_pid_ != *result->pid) {
                              self.close_peer();
                          } else if (self.early_up_ == *result->pid) {
                              self.core_up(*result->pid);
                          }
                          self.early_up_.reset();
                      }
                      if (cancelled) {
                          self.run_stop();
                      }
                  } else if (self.model_.start_outstanding()) {
                      self.model_.start_failed(result->error);
                      self.end_session();
                  }
                  self.changed();
                  self.refresh();
              });
}

void Controller::disconnect() {
    if (!session_) {
        if (model_.phase() == Phase::Idle && model_.reconnect_at()) {
            // Nothing runs to stop; the attempts to connect again stop.
            (void)model_.disconnect_started();
            changed();
        }
        return;
    }
    if (!model_.disconnect_started()) {
        return;
    }
    g_clear_handle_id(&remembered_core_timer_, g_source_remove);
    update_tick();
    changed();
    if (model_.stop_pending()) {
        // The Core to stop is named by the start reply; the stop goes out when it comes.
        return;
    }
    run_stop();
}

void Controller::cancel() {
    if (model_.connecting()) {
        disconnect();
    } else if (model_.phase() == Phase::SettingUp) {
        cancel_set_up();
    } else if (model_.phase() == Phase::Idle && model_.reconnect_at()) {
        // Nothing runs to stop; the attempts to connect again stop, and the drop stays told.
        (void)model_.disconnect_started();
        changed();
    }
}

void Controller::cancel_set_up() {
    if (set_up_process_ == nullptr) {
        return;
    }
    // pkexec runs set-user-ID, but its real user is this one, who may signal it; the password
    // dialog closes when it goes. Once pkexec has become the helper, the signal is refused and
    // the registration finishes, which the next check shows.
    g_subprocess_send_signal(set_up_process_, SIGTERM);
    // The reading ends at once, even should something pkexec started keep its standard error open.
    g_cancellable_cancel(set_up_cancellable_);
    g_clear_object(&set_up_process_);
    g_clear_object(&set_up_cancellable_);
    model_.set_up_cancelled();
    changed();
    request_check();
}

void Controller::dismiss() {
    model_.dismiss();
    changed();
}

void Controller::run_stop() {
    if (!session_) {
        return;
    }
    auto result = std::make_shared<StopOutcome>();
    in_thread("helper-stop", [context = context_, id = session_->id, result] { *result = stop_core(context, id); },
              [result](Controller& self) {
                  if (result->stopped) {
                      self.model_.stop_done();
                      self.end_session();
                  } else {
                      self.model_.stop_failed(result->error);
                  }
                  self.update_tick();
                  self.changed();
                  self.refresh();
              });
}

void Controller::main_action() {
    const Screen now = screen();
    if (!now.action_enabled) {
        return;
    }
    switch (now.action) {
    case Screen::Action::SetUp: set_up(); break;
    case Screen::Action::Connect: connect(); break;
    case Screen::Action::Disconnect: disconnect(); break;
    case Screen::Action::Cancel: cancel(); break;
    case Screen::Action::None: break;
    }
}

// The old watch goes before the old socket is replaced, since replacing it closes the descriptor
// being watched.
void Controller::listen(ControlSocket socket) {
    g_clear_handle_id(&listen_watch_, g_source_remove);
    listener_ = std::move(socket);
    listen_watch_ = g_unix_fd_add(listener_->fd(), G_IO_IN, listen_ready, this);
}

gboolean Controller::listen_ready(gint, GIOCondition, gpointer self) {
    static_cast<Controller*>(self)->accept_peer();
    return G_SOURCE_CONTINUE;
}

gboolean Controller::peer_ready(gint, GIOCondition, gpointer self) {
    static_cast<Controller*>(self)->read_peer();
    // Reading may have removed this very watch through close_peer(). That is allowed: GLib does
    // not revive a destroyed source when its callback asks to continue.
    return G_SOURCE_CONTINUE;
}

gboolean Controller::core_exited(gint, GIOCondition, gpointer self) {
    auto* controller = static_cast<Controller*>(self);
    controller->core_watch_ = 0;
    controller->core_pidfd_.reset();
    controller->caused_by("core-ended", g_get_monotonic_time(), [controller] { controller->core_ended(); });
    return G_SOURCE_REMOVE;
}

// Only the Core speaks on this socket: a process with root's effective UID (as the helper starts
// it) and the PID the helper's start reply named. The socket's mode lets the user's other
// processes connect too; what they say is not the Core's word, and their coming and going must
// not end the session.
bool Controller::may_be_core(const ucred& peer) const {
    if (peer.uid != 0 || !session_ || !listener_) {
        return false;
    }
    if (session_->core_pid) {
        return peer.pid == *session_->core_pid;
    }
    if (model_.start_outstanding()) {
        // The reply that names the PID is still out: it decides (see connect()).
        return true;
    }
    // A remembered session whose start reply never came: the Core is the root process that
    // was started for this very socket.
    return client::core_at(peer.pid).control_socket == listener_->path();
}

void Controller::accept_peer() {
    if (!listener_) {
        return;
    }
    Result<ControlSocket::Peer> peer = listener_->accept();
    if (!peer || !may_be_core(peer->credentials)) {
        return;
    }
    // The Core connects again only once it has lost its connection, so a connection of the
    // same process takes the old one's place; no other can.
    if (peer_.valid() && peer_pid_ != peer->credentials.pid) {
        return;
    }
    g_clear_handle_id(&peer_watch_, g_source_remove);
    peer_ = std::move(peer->fd);
    peer_pid_ = peer->credentials.pid;
    reader_ = client::ControlLineReader();
    peer_watch_ =
        g_unix_fd_add(peer_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), peer_ready, this);
}

void Controller::read_peer() {
    if (!peer_.valid()) {
        return;
    }
    char buffer[READ_PER_TURN];
    Result<std::size_t> got = sys::recv(peer_.get(), std::span<char>(buffer, sizeof buffer), 0);
    if (!got) {
        if (got.error().os_error() == EAGAIN || got.error().os_error() == EWOULDBLOCK ||
            got.error().os_error() == EINTR) {
            return;
        }
        peer_gone();
        return;
    }
    if (*got == 0) {
        peer_gone();
        return;
    }
    for (const std::string& line : reader_.feed(std::string_view(buffer, *got))) {
        if (!peer_.valid()) {
            return;
        }
        handle_line(line);
    }
}

void Controller::handle_line(const std::string& line) {
    const client::ControlEvent event = client::parse_control_line(line);
    const char* what = event.kind == client::ControlEvent::Kind::Up     ? "core-up"
                       : event.kind == client::ControlEvent::Kind::Down ? "core-down"
                                                                        : "core-line";
    caused_by(what, g_get_monotonic_time(), [&] { handle_event(event); });
}

void Controller::handle_event(const client::ControlEvent& event) {
    switch (event.kind) {
    case client::ControlEvent::Kind::Up:
        if (!session_ || event.pid != peer_pid_) {
            // A Core speaks for itself only.
            return;
        }
        if (!session_->core_pid && model_.start_outstanding()) {
            // Believed once the start reply names this PID.
            early_up_ = event.pid;
            return;
        }
        core_up(event.pid);
        return;
    case client::ControlEvent::Kind::Down:
        if (model_.core_down(event.reason)) {
            changed();
        }
        return;
    case client::ControlEvent::Kind::Unknown: return;
    }
}

void Controller::core_up(pid_t pid) {
    if (model_.phase() == Phase::Connected && model_.core_pid() == pid) {
        // The same again changes nothing, and costs nothing: a Core may say it without end.
        return;
    }
    const Phase before = model_.phase();
    g_clear_handle_id(&remembered_core_timer_, g_source_remove);
    const std::int64_t since = session_->connected_since.value_or(wall_seconds());
    model_.core_up(pid, since);
    if (model_.phase() == Phase::Connected) {
        session_->core_pid = pid;
        session_->connected_since = since;
        remember();
        if (watched_pid_ != pid && !watch_core(pid)) {
            core_ended();
        }
    }
    if (model_.phase() == before && before != Phase::Connected) {
        return;
    }
    update_tick();
    changed();
    request_logs();
}

bool Controller::watch_core(pid_t pid) {
    g_clear_handle_id(&core_watch_, g_source_remove);
    core_pidfd_.reset();
    watched_pid_ = pid;
    Result<UniqueFd> pidfd = sys::pidfd_open(pid);
    if (!pidfd) {
        // Without a pidfd (an old kernel) the closed connection has to do.
        return pidfd.error().os_error() != ESRCH;
    }
    core_pidfd_ = std::move(*pidfd);
    core_watch_ = g_unix_fd_add(core_pidfd_.get(), G_IO_IN, core_exited, this);
    return true;
}

void Controller::close_peer() {
    g_clear_handle_id(&peer_watch_, g_source_remove);
    peer_.reset();
    peer_pid_ = 0;
}

void Controller::peer_gone() {
    close_peer();
    if (core_pidfd_.valid()) {
        // The Core never closes its end while it runs; but whether it has ended is its process's
        // to say. If it runs on, it connects again within a second.
        return;
    }
    if (session_ && session_->core_pid && watched_pid_ == *session_->core_pid) {
        // Watched without a pidfd: the closed connection is all there is to go by.
        core_ended();
    }
}

void Controller::core_ended() {
    if (model_.phase() == Phase::Stopping) {
        // The stop's reply ends the session.
        return;
    }
    if (!session_ || core_gone_pending_) {
        return;
    }
    // The helper's log says how it ended.
    core_gone_pending_ = true;
    update_tick();
    // The helper logs how its Core ended once it has reaped it, a moment after the end.
    call_once_after<&Controller::helper_reaped_timer_, &Controller::read_how_core_ended>(GONE_LOG_DELAY);
}

void Controller::read_how_core_ended() {
    if (fetching_logs_) {
        gone_fetch_waiting_ = true;
    } else {
        run_logs(LogRead::CoreGone);
    }
}

void Controller::remember() {
    if (session_) {
        // A session that cannot be remembered still works while the app runs.
        // Not synced: the main loop never waits for the disk.
        (void)store_.save(*session_, SessionStore::Durability::Unsynced);
    }
}

void Controller::end_session() {
    core_gone_pending_ = false;
    gone_fetch_waiting_ = false;
    g_clear_handle_id(&helper_reaped_timer_, g_source_remove);
    close_peer();
    early_up_.reset();
    g_clear_handle_id(&core_watch_, g_source_remove);
    core_pidfd_.reset();
    watched_pid_ = 0;
    g_clear_handle_id(&listen_watch_, g_source_remove);
    g_clear_handle_id(&remembered_core_timer_, g_source_remove);
    if (listener_) {
        listener_->remove();
        listener_.reset();
    }
    if (session_) {
        // vantrel-helperctl may have remembered a session of its own since.
        store_.forget_if(session_->id);
        session_.reset();
    }
    update_tick();
}

} // namespace vantrel::interface
