#include "notifications.hpp"

#include "base/translation.hpp"

#include "status_item.hpp"

namespace vantrel::interface {

namespace {

constexpr char CONNECTION_ID[] = "connection";

} // namespace

std::optional<Notification> ConnectionWatch::observe(const View& view) {
    const Phase before = phase_;
    phase_ = view.phase;
    std::optional<Notification> said;

    // A Disconnect passes through Stopping; a session that goes straight back to Idle ended
    // without one. A start that never came up is a failed Connect, which the window reports.
    if (before == Phase::Connected && view.phase == Phase::Idle) {
        lost_ = true;
        cause_ = first_sentence(view.notice);
        said = Notification{CONNECTION_ID, tr("Connection lost"),
                            cause_.empty() ? tr("The VPN is no longer on.") : cause_, tr("Reconnect"), "reconnect"};
    } else if (view.phase == Phase::Stopping || view.phase == Phase::SettingUp ||
               (view.phase == Phase::Idle && !view.loss_told)) {
        lost_ = false;
        cause_.clear();
    } else if (view.phase == Phase::Connected && before != Phase::Connected) {
        if (lost_ && !view.window_focused) {
            said = Notification{CONNECTION_ID, tr("Reconnected"), tr("The VPN is on again."), {}, {}};
        }
        lost_ = false;
        cause_.clear();
    }

    // Set up that worked waits for the service to start, one that failed ends in Idle at once;
    // whether it worked shows in the next look at the helper.
    const bool after_set_up = view.phase == Phase::Idle || view.phase == Phase::ServiceStarting;
    if (before == Phase::SettingUp && after_set_up) {
        set_up_pending_ = true;
    }
    if (set_up_pending_ && !after_set_up) {
        set_up_pending_ = false;
    }
    if (set_up_pending_ && view.phase == Phase::Idle && view.readiness == Readiness::Kind::Ready) {
        set_up_pending_ = false;
        if (!view.window_focused) {
            said = Notification{"set-up", tr("Set up finished"), tr("Vantrel VPN is ready to connect."), tr("Connect"),
                                "reconnect"};
        }
    }
    return said;
}

Notification stays_in_status_area_notification() {
    return Notification{"status-area",
                        tr("Vantrel VPN stays on"),
                        tr("The window is closed, the VPN is not. Find Vantrel VPN in the status area of the panel."),
                        {},
                        {}};
}

} // namespace vantrel::interface
