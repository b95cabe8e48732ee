#include "screen.hpp"

#include "base/translation.hpp"

namespace vantrel::interface {

namespace {

// Text of nothing but whitespace gives "", which set_up_finished relies on to tell whether there
// is a message. Past that check a last non-blank character must exist: for " no\n" first is 1 and
// last is 2, so the length is 2 - 1 + 1 = 2.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void add_line(std::string& text, const std::string& line) {
    if (!line.empty()) {
        text += (text.empty() ? "" : "\n") + line;
    }
}

// What the helper's log says of the Core's own end: "signal: 9 (SIGKILL)", or empty.
std::string exit_of(const std::vector<std::string>& lines) {
    static const std::string mark = "Core exited on its own: ";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (const auto at = line->find(mark); at != std::string::npos) {
            return trimmed(line->substr(at + mark.size()));
        }
    }
    return "";
}

// How the Core ended, in a person's words; the helper's words for it stay under Details with its
// last log lines. A kill from outside is not the engine's own doing, and a crash is not a kill.
std::string core_end_sentence(const std::string& exit) {
    if (!exit.starts_with("signal: ")) {
        return tr("The VPN engine ended by itself.");
    }
    for (const char* from_outside : {"(SIGKILL)", "(SIGTERM)", "(SIGINT)", "(SIGHUP)", "(SIGQUIT)"}) {
        if (exit.find(from_outside) != std::string::npos) {
            return tr("The VPN engine was stopped unexpectedly.");
        }
    }
    return tr("The VPN engine stopped because of an error.");
}

// Why Set up rests beside the command for a terminal.
constexpr const char* NO_PASSWORD_DIALOG_HINT =
    N_("Set up needs a password dialog, which this session cannot show; press Escape to try again.");

// What the main view says of a Set up that failed: the helper's own words name paths and units,
// which belong under Details.
std::string set_up_failed_sentence(bool with_details) {
    return with_details ? tr("Set up did not finish. Details say why.") : tr("Set up did not finish.");
}

std::string not_available_sentence(Readiness::Kind kind) {
    switch (kind) {
    case Readiness::Kind::OtherUser: return tr("The VPN service is set up for another person on this computer.");
    case Readiness::Kind::ServiceStopped: return tr("The VPN service is not running.");
    case Readiness::Kind::OtherBuild:
        return tr("The VPN service installed here belongs to another version of Vantrel.");
    case Readiness::Kind::AsRoot:
        return tr("Vantrel does not connect for the administrator account; start it as yourself.");
    default: return tr("Vantrel cannot reach the VPN service.");
    }
}

} // namespace

// Negative input counts as zero. Only the leading unit goes unpadded: 3905 gives 1 hour, 65 % 60 =
// 5 minutes and 5 seconds, so "1:05:05". Hours are not split into days, so 90000 reads "25:00:00".
std::string duration_text(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds / 60 % 60;
    const std::int64_t rest = seconds % 60;
    auto two = [](std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); };
    if (hours > 0) {
        return std::to_string(hours) + ":" + two(minutes) + ":" + two(rest);
    }
    return std::to_string(minutes) + ":" + two(rest);
}

std::int64_t reconnect_delay(int attempts) {
    constexpr std::int64_t longest = 30;
    if (attempts < 0) {
        attempts = 0;
    }
    return attempts >= 5 ? longest : std::int64_t{1} << attempts;
}

void SessionModel::raise(Notice::Kind kind, std::string sentence, std::string details) {
    notice_ = Notice{kind, std::move(sentence), std::move(details), base_screen(0).title};
}

void SessionModel::settle() {
    if (notice_.kind != Notice::Kind::None && base_screen(0).title != notice_.owner) {
        notice_ = Notice{};
    }
}

void SessionModel::readiness_checked(Readiness readiness) {
    const Readiness::Kind before = readiness_.kind;
    readiness_ = std::move(readiness);
    const Readiness::Kind now = readiness_.kind;
    if (phase_ == Phase::ServiceStarting) {
        // The check that was out while Set up ran may still say "not set up"; a few more may
        // find the service on its way up.
        if (now == Readiness::Kind::NotSetUp || now == Readiness::Kind::ServiceStopped ||
            now == Readiness::Kind::Unknown) {
            if (--service_checks_left_ <= 0) {
                phase_ = Phase::Idle;
            }
        } else {
            phase_ = Phase::Idle;
        }
    }
    if (drop_ && now != before && now != Readiness::Kind::Unknown) {
        const bool service_cause = *drop_ == Drop::ServiceStopped || *drop_ == Drop::ServiceRestarted;
        if (now == Readiness::Kind::NotSetUp) {
            drop_.reset();
        } else if (now == Readiness::Kind::Ready) {
            // The stopped service is back: the cause is no longer true.
            if (*drop_ == Drop::ServiceStopped && before != Readiness::Kind::Unknown) {
                drop_.reset();
            }
        } else if (!service_cause) {
            // The helper's own trouble says more now than how the last connection ended.
            drop_.reset();
        }
    }
    if (now == Readiness::Kind::NotSetUp && phase_ == Phase::Idle) {
        // The registration went (the package removed, say): Set up comes first, by the person.
        wish_ = false;
        stop_to_check_ = false;
    }
    if (wish_ && phase_ == Phase::Idle && now == Readiness::Kind::Ready && before != Readiness::Kind::Ready &&
        before != Readiness::Kind::Unknown) {
        // The service is back (after an upgrade, say): no need to wait out the back-off.
        retry_at_ = 0;
    }
    settle();
}

void SessionModel::set_up_started() {
    phase_ = Phase::SettingUp;
    stop_to_check_ = false;
    wish_ = false;
    retry_at_.reset();
    drop_.reset();
    notice_ = Notice{};
}

void SessionModel::set_up_cancelled() {
    if (phase_ == Phase::SettingUp) {
        phase_ = Phase::Idle;
    }
    settle();
}

void SessionModel::set_up_finished(int exit_status, const std::string& error_text) {
    phase_ = Phase::Idle;
    const std::string said = trimmed(error_text);
    switch (exit_status) {
    case 0:
        phase_ = Phase::ServiceStarting;
        service_checks_left_ = 4;
        break;
    case 126:
        // pkexec's answer when the password dialog was dismissed: the person changed their mind,
        // which needs no word.
        break;
    case 127:
        // pkexec's "not authorised" also covers a session without an authentication agent,
        // which says so on standard error.
        if (said.find("authentication agent") != std::string::npos) {
            raise(Notice::Kind::NoPasswordDialog, tr("No password dialog can be shown here. Run this in a terminal:"),
                  said);
        } else {
            raise(Notice::Kind::PasswordNotAccepted, tr("The password was not accepted. Try again."), said);
        }
        break;
    default:
        raise(Notice::Kind::SetUpFailed, set_up_failed_sentence(true),
              said.empty() ? trf("pkexec ended with exit status {status}.", {{"status", std::to_string(exit_status)}})
                           : said);
        break;
    }
    settle();
}

void SessionModel::set_up_could_not_ask() {
    phase_ = Phase::Idle;
    raise(Notice::Kind::NoPasswordDialog, tr("No password dialog can be shown here. Run this in a terminal:"), "");
}

void SessionModel::set_up_failed(const std::string& why) {
    phase_ = Phase::Idle;
    raise(Notice::Kind::SetUpFailed, set_up_failed_sentence(!trimmed(why).empty()), why);
}

void SessionModel::connect_started() {
    const bool again = wish_ && phase_ == Phase::Idle && drop_;
    phase_ = Phase::Starting;
    restarted_in_session_ = false;
    stop_to_check_ = false;
    wish_ = true;
    retry_at_.reset();
    core_pid_.reset();
    last_word_.reset();
    if (!again) {
        // An attempt to connect again keeps the drop: should it fail, the state is still
        // "Connection lost".
        drop_.reset();
    }
    notice_ = Notice{};
}

void SessionModel::start_replied(pid_t pid) {
    if (phase_ == Phase::Starting) {
        phase_ = Phase::WaitingForCore;
    } else if (stop_pending()) {
        // Cancelled: the stop of this Core follows, and a failed one comes back to waiting.
        before_stop_ = Phase::WaitingForCore;
    }
    if (!core_pid_) {
        core_pid_ = pid;
    }
    settle();
}

void SessionModel::start_failed(const std::string& why) {
    const bool cancelled = stop_pending();
    phase_ = Phase::Idle;
    retry_at_.reset();
    core_pid_.reset();
    if (!cancelled) {
        raise(Notice::Kind::StartFailed, tr("The VPN engine could not be started."), why);
    }
    settle();
}

void SessionModel::resume_started(const std::string& control_socket) {
    phase_ = Phase::Resuming;
    restarted_in_session_ = false;
    stop_to_check_ = false;
    wish_ = true;
    retry_at_.reset();
    control_socket_ = control_socket;
    core_pid_.reset();
    last_word_.reset();
    settle();
}

void SessionModel::resume_gave_up() {
    if (phase_ == Phase::Resuming) {
        phase_ = Phase::Idle;
    }
    settle();
}

void SessionModel::core_up(pid_t pid, std::int64_t since) {
    if (phase_ == Phase::Idle || phase_ == Phase::SettingUp || phase_ == Phase::ServiceStarting ||
        phase_ == Phase::Stopping) {
        // A Core that reports while no session is in progress, or one that is being stopped,
        // does not make the window connected.
        return;
    }
    phase_ = Phase::Connected;
    core_pid_ = pid;
    connected_since_ = since;
    last_word_.reset();
    drop_.reset();
    attempts_ = 0;
    settle();
}

bool SessionModel::core_down(const std::string& reason) {
    if (last_word_ == reason) {
        return false;
    }
    last_word_ = reason;
    return true;
}

void SessionModel::core_gone(const CoreGone& gone) {
    if (phase_ == Phase::Stopping) {
        // The stop reply settles the session; the Core's last word is expected here.
        return;
    }
    if (phase_ == Phase::Idle || phase_ == Phase::SettingUp || phase_ == Phase::ServiceStarting) {
        return;
    }
    std::string details;
    if (last_word_) {
        add_line(details, trf("The Core's last word: down {reason}", {{"reason", *last_word_}}));
    }
    if (core_pid_) {
        add_line(details, trf("Core PID {pid}", {{"pid", std::to_string(*core_pid_)}}));
    }
    if (!gone.last_lines.empty()) {
        add_line(details, tr("The helper's last log lines:"));
        for (const auto& line : gone.last_lines) {
            add_line(details, line);
        }
    }
    if (!gone.helper_answered) {
        // The helper went with its Core: the service was stopped (or is on its way back).
        drop_ = Drop::ServiceStopped;
        add_line(details, tr("The helper did not answer after the Core ended."));
    } else if (gone.helper_restarted || restarted_in_session_) {
        drop_ = Drop::ServiceRestarted;
    } else if (last_word_) {
        // Told to stop while the helper went on: a stop from another program, which ends the
        // wish to be connected as a Disconnect here does.
        drop_ = Drop::StoppedElsewhere;
        stop_to_check_ = wish_;
        wish_ = false;
    } else {
        drop_ = Drop::CoreEnded;
    }
    exit_ = exit_of(gone.last_lines);
    restarted_in_session_ = false;
    phase_ = Phase::Idle;
    core_pid_.reset();
    notice_ = Notice{};
    notice_.details = details;
    notice_.kind = Notice::Kind::Lost;
    notice_.owner = base_screen(0).title;
}

bool SessionModel::disconnect_started() {
    wish_ = false;
    stop_to_check_ = false;
    retry_at_.reset();
    attempts_ = 0;
    if (phase_ != Phase::Connected && !connecting()) {
        return false;
    }
    drop_.reset();
    before_stop_ = phase_;
    phase_ = Phase::Stopping;
    notice_ = Notice{};
    return true;
}

void SessionModel::stop_done() {
    phase_ = Phase::Idle;
    core_pid_.reset();
    settle();
}

void SessionModel::stop_failed(const std::string& why) {
    if (phase_ == Phase::Stopping) {
        phase_ = before_stop_ == Phase::Starting ? (core_pid_ ? Phase::WaitingForCore : Phase::Idle) : before_stop_;
    }
    raise(Notice::Kind::StopFailed, tr("Could not disconnect; the VPN engine may still run."), why);
}

void SessionModel::helper_log_restarted() {
    if (phase_ != Phase::Idle && phase_ != Phase::SettingUp && phase_ != Phase::ServiceStarting) {
        // A look at the log may find the new helper before the one that reads how the Core ended.
        restarted_in_session_ = true;
    }
    stop_checked(true, true);
    if (drop_ == Drop::ServiceStopped && readiness_.kind == Readiness::Kind::Ready) {
        drop_ = Drop::ServiceRestarted;
    }
}

void SessionModel::stop_checked(bool helper_answered, bool log_restarted) {
    if (!stop_to_check_) {
        return;
    }
    stop_to_check_ = false;
    if (phase_ != Phase::Idle || drop_ != Drop::StoppedElsewhere || (helper_answered && !log_restarted)) {
        return;
    }
    drop_ = log_restarted ? Drop::ServiceRestarted : Drop::ServiceStopped;
    wish_ = true;
}

void SessionModel::reconnect_planned(std::int64_t now) {
    if (wish_ && phase_ == Phase::Idle) {
        retry_at_ = now + reconnect_delay(attempts_);
        ++attempts_;
    }
}

void SessionModel::dismiss() {
    // While the app means to connect again, the drop is why the countdown runs: putting the words
    // aside leaves it, as a stray Escape must not end a wish that only Cancel or Disconnect ends.
    if (phase_ == Phase::Idle && !wish_) {
        drop_.reset();
    }
    notice_ = Notice{};
}

Screen SessionModel::base_screen(std::int64_t now) const {
    Screen screen;
    std::string details = readiness_.sentence;
    for (const auto& step : readiness_.next) {
        add_line(details, step);
    }
    switch (phase_) {
    case Phase::Idle:
        switch (readiness_.kind) {
        case Readiness::Kind::Unknown:
            // Not "Disconnected": that would be wrong, and announced, when the check finds no set-up.
            screen.state = tr("Checking…");
            screen.sentence = tr("Looking at the VPN service.");
            screen.action = Screen::Action::Connect;
            break;
        case Readiness::Kind::Ready:
            screen.action = Screen::Action::Connect;
            screen.action_enabled = true;
            if (drop_) {
                screen.kind = Screen::Kind::Problem;
                screen.state = tr("Connection lost");
                switch (*drop_) {
                case Drop::CoreEnded: screen.sentence = core_end_sentence(exit_); break;
                case Drop::ServiceStopped: screen.sentence = tr("The VPN service was stopped."); break;
                case Drop::ServiceRestarted:
                    screen.sentence = tr("The VPN service restarted, as it does for an update.");
                    break;
                case Drop::StoppedElsewhere:
                    screen.sentence = tr("Another app or vantrel-helperctl disconnected the VPN.");
                    break;
                }
            } else {
                screen.state = tr("Disconnected");
                screen.sentence = tr("The VPN is off.");
            }
            break;
        case Readiness::Kind::NotSetUp:
            screen.state = tr("Not set up");
            screen.action = Screen::Action::SetUp;
            if (set_up_possible_) {
                screen.sentence = tr("Vantrel needs a one-time permission to start the VPN engine.");
                screen.action_enabled = true;
            } else {
                // sudo asks for its password on a terminal, which a window cannot answer.
                screen.sentence = tr("No password dialog can be shown here. Run this in a terminal:");
                screen.command = TERMINAL_SET_UP;
                screen.action_hint = tr("Set up needs a password dialog, which this computer does not offer.");
            }
            break;
        default:
            screen.kind = Screen::Kind::Problem;
            screen.state = tr("Not available");
            screen.sentence = drop_ == Drop::ServiceStopped && (readiness_.kind == Readiness::Kind::ServiceStopped ||
                                                                readiness_.kind == Readiness::Kind::Unavailable)
                                  ? tr("The VPN service was stopped.")
                                  : not_available_sentence(readiness_.kind);
            screen.command = readiness_.command;
            break;
        }
        break;
    case Phase::SettingUp:
        screen.state = tr("Setting up…");
        screen.sentence = tr("Enter your password in the dialog to give the permission.");
        screen.action = Screen::Action::Cancel;
        screen.action_enabled = true;
        screen.action_hint = tr("Stops setting up and closes the password dialog.");
        break;
    case Phase::ServiceStarting:
        screen.kind = Screen::Kind::Connecting;
        screen.state = tr("Starting the service…");
        screen.sentence = tr("The permission is given; the VPN service is starting.");
        screen.action = Screen::Action::Connect;
        break;
    case Phase::Starting:
    case Phase::WaitingForCore:
    case Phase::Resuming:
        screen.kind = Screen::Kind::Connecting;
        screen.state = tr("Connecting…");
        screen.sentence = phase_ == Phase::Resuming ? tr("Finding the VPN engine of your last session.")
                                                    : tr("Starting the VPN engine.");
        screen.action = Screen::Action::Cancel;
        screen.action_enabled = true;
        break;
    case Phase::Connected:
        screen.kind = Screen::Kind::Connected;
        screen.state = trf("Connected · {duration}", {{"duration", duration_text(now - connected_since_)}});
        screen.title = tr("Connected");
        screen.sentence = tr("The VPN engine is running.");
        screen.action = Screen::Action::Disconnect;
        screen.action_enabled = true;
        break;
    case Phase::Stopping:
        screen.kind = Screen::Kind::Connecting;
        screen.state = tr("Disconnecting…");
        screen.sentence = tr("Stopping the VPN engine.");
        screen.action = Screen::Action::Disconnect;
        break;
    }
    if (core_pid_) {
        add_line(details, trf("Core PID {pid}", {{"pid", std::to_string(*core_pid_)}}));
    }
    if (phase_ == Phase::Resuming && !control_socket_.empty()) {
        add_line(details, trf("Control socket {socket}", {{"socket", control_socket_}}));
    }
    screen.details = details;
    if (screen.title.empty()) {
        screen.title = screen.state;
    }
    return screen;
}

Screen SessionModel::screen(std::int64_t now) const {
    Screen screen = base_screen(now);
    if (notice_.kind != Notice::Kind::None && notice_.owner == screen.title) {
        with_notice(screen);
    }
    if (const auto at = reconnect_at()) {
        // The state line stays as it is, for the title and for what is announced; the sentence
        // counts down.
        const std::int64_t left = *at - now;
        screen.sentence += std::string(screen.sentence.empty() ? "" : " ") +
                           (left > 0 ? trf("Reconnecting in {seconds} s.", {{"seconds", std::to_string(left)}})
                                     : std::string(tr("Reconnecting now.")));
        // Connect would only do sooner what is coming anyway; what the person may want instead
        // is to stop it (the notification's Reconnect still connects at once).
        screen.action = Screen::Action::Cancel;
        screen.action_enabled = true;
        screen.action_hint = tr("Stops reconnecting; the VPN stays off until you connect.");
    }
    return screen;
}

void SessionModel::with_notice(Screen& screen) const {
    if (!notice_.sentence.empty()) {
        screen.sentence = notice_.sentence;
    }
    if (notice_.kind == Notice::Kind::NoPasswordDialog) {
        // The command is the one way on: Set up would only fail the same way again until the
        // notice is put aside (Escape), after the person has found a way to ask.
        screen.command = TERMINAL_SET_UP;
        screen.action_enabled = false;
        screen.action_hint = tr(NO_PASSWORD_DIALOG_HINT);
    }
    if (!notice_.details.empty()) {
        screen.details = notice_.details + (screen.details.empty() ? "" : "\n" + screen.details);
    }
    screen.kind = Screen::Kind::Problem;
}

} // namespace vantrel::interface
