#pragma once

#include <optional>
#include <string>

#include "screen.hpp"

namespace vantrel::interface {

// A desktop notification the app sends through its GApplication.
struct Notification {
    // Notifications of one id replace each other: "Reconnected" takes the place of "Connection lost".
    std::string id;
    std::string title;
    std::string body;
    // The one button, empty for none: "Reconnect" runs the application action "reconnect".
    std::string button;
    std::string button_action;

    bool operator==(const Notification&) const = default;
};

// Follows the window's state from change to change and says which change a user who is not
// looking at the focused window should hear of: a connection that ended without a Disconnect,
// a connection back after that, a Set up that finished.
class ConnectionWatch {
public:
    struct View {
        Phase phase = Phase::Idle;
        Readiness::Kind readiness = Readiness::Kind::Unknown;
        std::string notice;
        // The window is on show and has the keyboard: what happens there, its user sees.
        bool window_focused = false;
        // The window still tells of the last drop, or counts down to connecting again after it;
        // once the person has put it aside, the loss is over for the indicator too.
        bool loss_told = true;
    };

    std::optional<Notification> observe(const View& view);

    // The last session ended without a Disconnect and none has connected since.
    bool connection_lost() const { return lost_; }
    const std::string& cause() const { return cause_; }

private:
    Phase phase_ = Phase::Idle;
    bool lost_ = false;
    std::string cause_;
    bool set_up_pending_ = false;
};

// Sent the first time the window is closed while the status area keeps the app.
Notification stays_in_status_area_notification();

} // namespace vantrel::interface
