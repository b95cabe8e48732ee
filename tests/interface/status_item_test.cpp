// What the status-area indicator and the notifications say for the window's states, without a
// display: the indicator's table, and the changes a user away from the window hears of.

#include "notifications.hpp"
#include "status_item.hpp"

#include <gtest/gtest.h>

namespace vantrel::interface {
namespace {

using Look = StatusItem::Look;
using Toggle = StatusItem::Toggle;
using Kind = Readiness::Kind;

TEST(StatusItem, EachStateHasItsIconWordsAndMenuEntry) {
    struct Case {
        const char* name;
        StatusInput input;
        Look look;
        const char* icon;
        const char* tooltip;
        const char* state_line;
        Toggle toggle;
        bool toggle_enabled;
    };
    // One case a line, however long.
    // clang-format off
    const Case cases[] = {
        {"ready", {Phase::Idle, Kind::Ready, false, "", true, false}, Look::Disconnected,
         "network-vpn-disconnected-symbolic", "Vantrel VPN: Disconnected", "Disconnected", Toggle::Connect, true},
        {"not looked yet", {Phase::Idle, Kind::Unknown, false, "", false, false}, Look::Disconnected,
         "network-vpn-disconnected-symbolic", "Vantrel VPN: Disconnected", "Disconnected", Toggle::Connect, false},
        {"connecting", {Phase::Starting, Kind::Ready, false, "", false, false}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Connecting…", "Connecting…", Toggle::Disconnect, false},
        {"waiting for the Core", {Phase::WaitingForCore, Kind::Ready, false, "", false, true}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Connecting…", "Connecting…", Toggle::Disconnect, true},
        {"resuming", {Phase::Resuming, Kind::Ready, false, "", false, true}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Connecting…", "Connecting…", Toggle::Disconnect, true},
        {"connected", {Phase::Connected, Kind::Ready, false, "", false, true}, Look::Connected,
         "network-vpn-symbolic", "Vantrel VPN: Connected", "Connected", Toggle::Disconnect, true},
        // A session that came back wins over the loss before it.
        {"connected after a loss", {Phase::Connected, Kind::Ready, true, "The Core ended by itself.", false, true},
         Look::Connected, "network-vpn-symbolic", "Vantrel VPN: Connected", "Connected", Toggle::Disconnect, true},
        {"disconnecting", {Phase::Stopping, Kind::Ready, false, "", false, false}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Disconnecting…", "Disconnecting…", Toggle::Disconnect,
         false},
        {"connection lost, with the first sentence of its cause",
         {Phase::Idle, Kind::Ready, true,
          "The Core ended by itself. The helper's last log lines:\nVantrelCore: fatal", true, false},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Connection lost — The Core ended by itself.",
         "Connection lost", Toggle::Connect, true},
        {"not set up", {Phase::Idle, Kind::NotSetUp, false, "", false, false}, Look::Problem,
         "network-error-symbolic", "Vantrel VPN: Not set up", "Not set up", Toggle::Connect, false},
        // The helper going away outweighs the loss it caused.
        {"not available after a loss", {Phase::Idle, Kind::Unavailable, true, "The Core ended by itself.", false,
                                        false},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Not available", "Not available", Toggle::Connect,
         false},
        {"setting up", {Phase::SettingUp, Kind::NotSetUp, false, "", false, false}, Look::Disconnected,
         "network-vpn-disconnected-symbolic", "Vantrel VPN: Setting up…", "Setting up…", Toggle::Connect, false},
        // While the back-off waits, the menu offers to stop it, whatever the helper's state.
        {"lost, reconnecting", {Phase::Idle, Kind::Ready, true, "The Core ended by itself.", false, true, true},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Connection lost — The Core ended by itself.",
         "Connection lost", Toggle::StopReconnecting, true},
        {"not available, reconnecting", {Phase::Idle, Kind::ServiceStopped, true, "", false, false, true},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Not available", "Not available",
         Toggle::StopReconnecting, true},
        // An attempt under way is a connection to cancel.
        {"an attempt under way", {Phase::Starting, Kind::Ready, true, "", false, true, false}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Connecting…", "Connecting…", Toggle::Disconnect, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusItem item = status_item(c.input);
        EXPECT_EQ(item.look, c.look);
        EXPECT_EQ(item.icon, c.icon);
        EXPECT_EQ(item.tooltip, c.tooltip);
        EXPECT_EQ(item.state_line, c.state_line);
        EXPECT_EQ(item.toggle, c.toggle);
        EXPECT_EQ(item.toggle_enabled, c.toggle_enabled);
        EXPECT_EQ(item.tooltip.find('\n'), std::string::npos);
    }
}

TEST(StatusItem, MessageCarriesOneFieldALine) {
    const StatusItem item = status_item({Phase::Connected, Kind::Ready, false, "", false, true});
    EXPECT_EQ(status_item_message(item),
              "state\nnetwork-vpn-symbolic\nVantrel VPN: Connected\nConnected\ndisconnect\n1");
    const StatusItem waiting = status_item({Phase::Idle, Kind::Ready, true, "", false, false, true});
    EXPECT_EQ(status_item_message(waiting),
              "state\nnetwork-error-symbolic\nVantrel VPN: Connection lost\nConnection lost\nstop-reconnecting\n1");
}

TEST(StatusItem, FirstSentence) {
    const std::pair<const char*, const char*> cases[] = {
        {"The Core was stopped (SIGTERM) without a Disconnect from here.",
         "The Core was stopped (SIGTERM) without a Disconnect from here."},
        {"The Core ended by itself. The helper's last log lines:\nline", "The Core ended by itself."},
        {"Version 1.2 of the Core ended by itself", "Version 1.2 of the Core ended by itself"},
        {"Lines follow:\nmore", "Lines follow"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(first_sentence(text), expected) << text;
    }
}

using View = ConnectionWatch::View;

View at(Phase phase, Kind readiness = Kind::Ready, std::string notice = {}, bool focused = false) {
    return View{phase, readiness, std::move(notice), focused};
}

TEST(ConnectionWatch, ADropIsLostWithItsCauseAndAReconnectButtonThenReconnected) {
    ConnectionWatch watch;
    EXPECT_FALSE(watch.observe(at(Phase::Idle)));
    EXPECT_FALSE(watch.observe(at(Phase::Starting)));
    EXPECT_FALSE(watch.observe(at(Phase::WaitingForCore)));
    EXPECT_FALSE(watch.observe(at(Phase::Connected)));
    // Even in the focused window: nobody there asked for it.
    auto lost = watch.observe(
        at(Phase::Idle, Kind::Ready, "The Core was stopped (SIGTERM) without a Disconnect from here.", true));
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, (Notification{"connection", "Connection lost",
                                   "The Core was stopped (SIGTERM) without a Disconnect from here.", "Reconnect",
                                   "reconnect"}));
    EXPECT_TRUE(watch.connection_lost());
    // Later looks at the helper keep the loss but say nothing more.
    EXPECT_FALSE(watch.observe(at(Phase::Idle, Kind::Ready, "The Core was stopped")));
    EXPECT_FALSE(watch.observe(at(Phase::Starting)));
    EXPECT_FALSE(watch.observe(at(Phase::WaitingForCore)));
    auto back = watch.observe(at(Phase::Connected));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, lost->id);
    EXPECT_EQ(back->title, "Reconnected");
    EXPECT_FALSE(watch.connection_lost());
}

TEST(ConnectionWatch, WhatTheUserDidIsNotAnnounced) {
    struct Case {
        const char* name;
        std::vector<View> views;
        std::vector<std::string> titles = {};
    };
    const Case cases[] = {
        {"Disconnect", {at(Phase::Connected), at(Phase::Stopping), at(Phase::Idle, Kind::Ready, "Disconnected.")}},
        {"a Connect that failed", {at(Phase::Starting), at(Phase::Idle, Kind::Ready, "Could not connect: refused.")}},
        {"a Core that never came up", {at(Phase::WaitingForCore), at(Phase::Idle, Kind::Ready, "The Core ended.")}},
        {"reconnected from the focused window",
         {at(Phase::Connected), at(Phase::Idle, Kind::Ready, "gone"), at(Phase::Starting),
          at(Phase::Connected, Kind::Ready, "", true)},
         {"Connection lost"}},
        {"set up from the focused window",
         {at(Phase::Idle, Kind::NotSetUp), at(Phase::SettingUp, Kind::NotSetUp),
          at(Phase::Idle, Kind::NotSetUp, "", true), at(Phase::Idle, Kind::Ready, "", true)}},
        {"a set up that failed",
         {at(Phase::SettingUp, Kind::NotSetUp), at(Phase::Idle, Kind::NotSetUp), at(Phase::Idle, Kind::NotSetUp)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionWatch watch;
        std::vector<std::string> said;
        for (const View& view : c.views) {
            if (auto notification = watch.observe(view)) {
                said.push_back(notification->title);
            }
        }
        EXPECT_EQ(said, c.titles);
    }
}

TEST(ConnectionWatch, SetUpFinishedWhenTheHelperIsReadyAfterIt) {
    ConnectionWatch watch;
    EXPECT_FALSE(watch.observe(at(Phase::Idle, Kind::NotSetUp)));
    EXPECT_FALSE(watch.observe(at(Phase::SettingUp, Kind::NotSetUp)));
    // Set up has ended; the look at the helper that shows it worked comes after.
    EXPECT_FALSE(watch.observe(at(Phase::Idle, Kind::NotSetUp)));
    auto done = watch.observe(at(Phase::Idle, Kind::Ready));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->title, "Set up finished");
    EXPECT_EQ(done->button_action, "reconnect");
    EXPECT_FALSE(watch.observe(at(Phase::Idle, Kind::Ready)));
}

} // namespace
} // namespace vantrel::interface
