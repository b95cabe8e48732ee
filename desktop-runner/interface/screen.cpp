#include "screen.hpp"

namespace vantrel::interface {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string core_text(const std::optional<pid_t>& pid) {
    return pid ? "the Core (PID " + std::to_string(*pid) + ")" : "the Core";
}

} // namespace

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

void SessionModel::readiness_checked(Readiness readiness) { readiness_ = std::move(readiness); }

void SessionModel::set_up_started() {
    phase_ = Phase::SettingUp;
    notice_.clear();
}

void SessionModel::set_up_finished(int exit_status, const std::string& error_text) {
    phase_ = Phase::Idle;
    const std::string said = trimmed(error_text);
    switch (exit_status) {
    case 0: notice_ = "The helper service is registered for you."; break;
    case 126:
        // pkexec's answer when the password dialog was dismissed: the user changed their mind.
        notice_ = "Set up was cancelled; nothing was changed.";
        break;
    case 127: notice_ = "Set up was not authorised" + (said.empty() ? std::string(".") : ": " + said); break;
    default:
        notice_ = said.empty() ? "Set up failed with exit status " + std::to_string(exit_status) + "."
                               : "Set up failed: " + said;
        break;
    }
}

void SessionModel::set_up_failed(const std::string& why) {
    phase_ = Phase::Idle;
    notice_ = "Set up could not run: " + why + ".";
}

void SessionModel::connect_started() {
    phase_ = Phase::Starting;
    core_pid_.reset();
    last_word_.reset();
    notice_.clear();
}

void SessionModel::start_replied(pid_t pid) {
    if (phase_ == Phase::Starting) {
        phase_ = Phase::WaitingForCore;
    }
    if (!core_pid_) {
        core_pid_ = pid;
    }
}

void SessionModel::start_failed(const std::string& why) {
    phase_ = Phase::Idle;
    core_pid_.reset();
    notice_ = "Could not connect: " + why + ".";
}

void SessionModel::resume_started(const std::string& control_socket) {
    phase_ = Phase::Resuming;
    control_socket_ = control_socket;
    core_pid_.reset();
    last_word_.reset();
}

void SessionModel::resume_gave_up() {
    if (phase_ == Phase::Resuming) {
        phase_ = Phase::Idle;
    }
}

void SessionModel::core_up(pid_t pid, std::int64_t since) {
    if (phase_ == Phase::Idle || phase_ == Phase::SettingUp || phase_ == Phase::Stopping) {
        // A Core that reports while no session is in progress, or one that is being stopped,
        // does not make the window connected.
        return;
    }
    phase_ = Phase::Connected;
    core_pid_ = pid;
    connected_since_ = since;
    last_word_.reset();
}

bool SessionModel::core_down(const std::string& reason) {
    if (last_word_ == reason) {
        return false;
    }
    last_word_ = reason;
    return true;
}

void SessionModel::core_gone(const std::vector<std::string>& last_lines) {
    if (phase_ == Phase::Stopping) {
        // The stop reply settles the session; the Core's last word is expected here.
        return;
    }
    if (phase_ == Phase::Idle || phase_ == Phase::SettingUp) {
        return;
    }
    if (last_word_) {
        notice_ = "The Core was stopped (" + *last_word_ + ") without a Disconnect from here.";
    } else {
        notice_ = "The Core ended by itself.";
    }
    if (!last_lines.empty()) {
        notice_ += " The helper's last log lines:";
        for (const auto& line : last_lines) {
            notice_ += "\n" + line;
        }
    }
    phase_ = Phase::Idle;
    core_pid_.reset();
}

void SessionModel::disconnect_started() {
    if (phase_ != Phase::Connected && phase_ != Phase::WaitingForCore && phase_ != Phase::Resuming) {
        return;
    }
    before_stop_ = phase_;
    phase_ = Phase::Stopping;
    notice_.clear();
}

void SessionModel::stop_done() {
    phase_ = Phase::Idle;
    core_pid_.reset();
    notice_ = "Disconnected.";
}

void SessionModel::stop_failed(const std::string& why) {
    if (phase_ == Phase::Stopping) {
        phase_ = before_stop_;
    }
    notice_ = "Could not disconnect: " + why + ".";
}

Screen SessionModel::screen(std::int64_t now) const {
    Screen screen;
    screen.notice = notice_;
    const bool ready = readiness_.kind == Readiness::Kind::Ready;
    switch (phase_) {
    case Phase::Idle:
        switch (readiness_.kind) {
        case Readiness::Kind::Unknown: screen.state = "Checking the helper…"; break;
        case Readiness::Kind::Ready:
            screen.state = "Ready";
            screen.connect_enabled = true;
            screen.main_action = Screen::Action::Connect;
            break;
        case Readiness::Kind::NotSetUp:
            screen.state = "Not set up";
            screen.show_set_up = true;
            screen.set_up_enabled = set_up_possible_;
            screen.main_action = set_up_possible_ ? Screen::Action::SetUp : Screen::Action::None;
            break;
        case Readiness::Kind::Unavailable:
            screen.state = "Not available";
            screen.command = readiness_.command;
            break;
        }
        screen.title = screen.state;
        screen.detail = readiness_.sentence;
        screen.next = readiness_.next;
        return screen;
    case Phase::SettingUp:
        screen.state = "Setting up: waiting for authorisation…";
        screen.title = "Setting up…";
        screen.detail = "Enter an administrator's password in the dialog to register the helper service for you.";
        screen.show_set_up = true;
        return screen;
    case Phase::Starting:
        screen.state = "Connecting…";
        screen.title = screen.state;
        screen.detail = "Asking the helper to start the Core.";
        break;
    case Phase::WaitingForCore:
        screen.state = "Connecting…";
        screen.title = screen.state;
        screen.detail = "The helper started " + core_text(core_pid_) + "; waiting for it to report.";
        screen.disconnect_enabled = true;
        screen.main_action = Screen::Action::Disconnect;
        break;
    case Phase::Resuming:
        screen.state = "Connecting…";
        screen.title = screen.state;
        screen.detail = "Waiting for the Core of the last session to report on " + control_socket_ + ".";
        screen.disconnect_enabled = true;
        screen.main_action = Screen::Action::Disconnect;
        break;
    case Phase::Connected:
        screen.state = "Connected: Core PID " + std::to_string(core_pid_.value_or(0)) + ", connected for " +
                       duration_text(now - connected_since_);
        screen.title = "Connected";
        screen.detail = "The Core runs and reports on its control socket.";
        screen.disconnect_enabled = true;
        screen.main_action = Screen::Action::Disconnect;
        break;
    case Phase::Stopping:
        screen.state = "Stopping…";
        screen.title = screen.state;
        screen.detail =
            "Stopping " + core_text(core_pid_) + "; a Core that does not end at once is ended after 3 seconds.";
        break;
    }
    screen.show_disconnect = true;
    if (!ready && readiness_.kind != Readiness::Kind::Unknown) {
        // The session goes on, but the user should know why the next Connect may not work.
        screen.next = {readiness_.sentence};
    }
    return screen;
}

} // namespace vantrel::interface
