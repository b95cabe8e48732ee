// What the status-area indicator and the notifications say for the window's states, without a
// display: the indicator's table, and the changes a user away from the window hears of.

#include "notifications.hpp"
#include "status_item.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vantrel::interface {
namespace {

using Look = StatusItem::Look;
using Toggle = StatusItem::Toggle;
using Kind = Readiness::Kind;

TEST(StatusItem, EachStateHasItsIconWordsAndMenuEntry) {
    struct Case {
        const char* name;
        // Filled by position: phase, helper readiness, whether a connection was lost, the cause of
        // that loss, the flag that enables Connect, the flag that enables Disconnect, whether a
        // reconnect is pending, and the window's sentence. Rows that stop after six values leave
        // the last two at their defaults, so a new member in the middle of StatusInput would shift
        // every row.
        StatusInput input;
        Look look;
        const char* icon;
        // The prefix "Vantrel VPN: " and the state line; a problem adds a dash and the first
        // sentence of its cause. "The VPN service was stopped. Reconnecting in 4 s." is cut after
        // "stopped.". In "not available after a loss" the window's sentence is left out, and the
        // cause of the loss is not borrowed in its place, so the dash goes too.
        const char* tooltip;
        const char* state_line;
        Toggle toggle;
        // Connect follows the fifth input value and Disconnect the sixth. SetUp and
        // StopReconnecting depend on neither: "not set up" and "not available, reconnecting" pass
        // false for both and still expect an enabled entry.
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
        // Neutral, as in the window, with the way on: "Set up…" shows the window.
        {"not set up", {Phase::Idle, Kind::NotSetUp, false, "", false, false}, Look::Disconnected,
         "network-vpn-disconnected-symbolic", "Vantrel VPN: Not set up", "Not set up", Toggle::SetUp, true},
        {"starting the service offers nothing to wait out",
         {Phase::ServiceStarting, Kind::NotSetUp, false, "", false, false}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Starting the service…", "Starting the service…",
         Toggle::None, false},
        {"not available, with the window's cause",
         {Phase::Idle, Kind::ServiceStopped, false, "", false, false, false, "The VPN service is not running."},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Not available — The VPN service is not running.",
         "Not available", Toggle::Connect, false},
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
        {"not available, reconnecting",
         {Phase::Idle, Kind::ServiceStopped, true, "", false, false, true,
          "The VPN service was stopped. Reconnecting in 4 s."},
         Look::Problem, "network-error-symbolic", "Vantrel VPN: Not available — The VPN service was stopped.",
         "Not available", Toggle::StopReconnecting, true},
        // An attempt under way is a connection to cancel.
        {"an attempt under way", {Phase::Starting, Kind::Ready, true, "", false, true, false}, Look::Connecting,
         "network-vpn-acquiring-symbolic", "Vantrel VPN: Connecting…", "Connecting…", Toggle::Disconnect, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Every row runs through the same expectations, so a failure needs the row's name to be
        // traced back to its state.
        SCOPED_TRACE(c.name);
        const StatusItem item = status_item(c.input);
        EXPECT_EQ(item.look, c.look);
        EXPECT_EQ(item.icon, c.icon);
        EXPECT_EQ(item.tooltip, c.tooltip);
        EXPECT_EQ(item.state_line, c.state_line);
        EXPECT_EQ(item.toggle, c.toggle);
        EXPECT_EQ(item.toggle_enabled, c.toggle_enabled);
        // status_item_message() puts each field on its own line, so a line break inside the
        // tooltip would push the later fields out of place. The row whose cause goes on with
        // "\nVantrelCore: fatal" is the one that puts this to the test.
        EXPECT_EQ(item.tooltip.find('\n'), std::string::npos);
    }
}

// The reader can tell the fields apart only by their order: the word "state", icon, tooltip, state
// line, toggle word, and 1 or 0 for enabled. There is no line break after the last field.
TEST(StatusItem, MessageCarriesOneFieldALine) {
    const StatusItem item = status_item({Phase::Connected, Kind::Ready, false, "", false, true});
    EXPECT_EQ(status_item_message(item),
              "state\nnetwork-vpn-symbolic\nVantrel VPN: Connected\nConnected\ndisconnect\n1");
    // A loss without a cause: the tooltip ends at "Connection lost", with no dangling dash. The
    // pending reconnect alone turns the entry into "stop-reconnecting" and enables it, as both
    // enabling flags are false here.
    const StatusItem waiting = status_item({Phase::Idle, Kind::Ready, true, "", false, false, true});
    EXPECT_EQ(status_item_message(waiting),
              "state\nnetwork-error-symbolic\nVantrel VPN: Connection lost\nConnection lost\nstop-reconnecting\n1");
    // The tray plugin knows these two words: the entry reads "Set up…", or goes.
    EXPECT_TRUE(status_item_message(status_item({Phase::Idle, Kind::NotSetUp, false, "", false, false}))
                    .ends_with("\nset-up\n1"));
    // The line break at the start of the expected ending makes "none" the whole field, not just
    // the tail of a longer word.
    EXPECT_TRUE(status_item_message(status_item({Phase::ServiceStarting, Kind::NotSetUp, false, "", false, false}))
                    .ends_with("\nnone\n0"));
}

// A full stop ends the sentence when a space or the end of the text follows, so the one in "1.2"
// does not. Without such a stop the text is cut at the line break and loses the colon before it:
// "Lines follow:\nmore" gives "Lines follow". Text with neither comes back whole.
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

// The defaults describe a user away from the window with a ready helper and nothing to read. The
// fifth member of View, which Session::then() fills from loss_told(), keeps its default here; with
// that default a loss lasts through later Idle views.
View at(Phase phase, Kind readiness = Kind::Ready, std::string notice = {}, bool focused = false) {
    return View{phase, readiness, std::move(notice), focused};
}

// One watch sees the whole story, because each answer depends on the views before it: the same
// Connected view is silent the first time and gives "Reconnected" after a drop.
TEST(ConnectionWatch, ADropIsLostWithItsCauseAndAReconnectButtonThenReconnected) {
    ConnectionWatch watch;
    EXPECT_FALSE(watch.observe(at(Phase::Idle)));
    EXPECT_FALSE(watch.observe(at(Phase::Starting)));
    EXPECT_FALSE(watch.observe(at(Phase::WaitingForCore)));
    // A first connection is no news, as no loss came before it.
    EXPECT_FALSE(watch.observe(at(Phase::Connected)));
    // Even in the focused window: nobody there asked for it.
    auto lost = watch.observe(
        at(Phase::Idle, Kind::Ready, "The Core was stopped (SIGTERM) without a Disconnect from here.", true));
    // An ASSERT, not an EXPECT, since the next lines dereference the result and must not run when
    // it is empty.
    ASSERT_TRUE(lost);
    // Compared as a whole: id, title, body, button label and the action behind the button. The
    // body is the notice that the view carried.
    EXPECT_EQ(*lost, (Notification{"connection", "Connection lost",
                                   "The Core was stopped (SIGTERM) without a Disconnect from here.", "Reconnect",
                                   "reconnect"}));
    EXPECT_TRUE(watch.connection_lost());
    // Later looks at the helper keep the loss but say nothing more.
    EXPECT_FALSE(watch.observe(at(Phase::Idle, Kind::Ready, "The Core was stopped")));
    // The steps of a new attempt are silent and must not clear the loss, or the Connected view
    // after them would pass for a first connection and "Reconnected" would never be said.
    EXPECT_FALSE(watch.observe(at(Phase::Starting)));
    EXPECT_FALSE(watch.observe(at(Phase::WaitingForCore)));
    auto back = watch.observe(at(Phase::Connected));
    ASSERT_TRUE(back);
    // Both notifications go out under one id, "connection", so they concern the same subject for
    // whoever shows them.
    EXPECT_EQ(back->id, lost->id);
    EXPECT_EQ(back->title, "Reconnected");
    // Coming back ends the loss. The indicator gets its loss flag from this call, as
    // Session::item() shows.
    EXPECT_FALSE(watch.connection_lost());
}

TEST(ConnectionWatch, WhatTheUserDidIsNotAnnounced) {
    struct Case {
        const char* name;
        std::vector<View> views;
        // Empty unless a row says otherwise, so a row without titles expects complete silence.
        std::vector<std::string> titles = {};
    };
    // What tells a Disconnect from a drop is the Stopping view between Connected and Idle;
    // Connected followed directly by Idle is a loss. The failed attempts never reached Connected,
    // so they had nothing to lose. In the fourth row the loss is told, but the return is not,
    // because the window has the focus by then.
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
        // A fresh watch for each row: the fourth row ends in Connected and the fifth begins in
        // Idle, which a shared watch could take for a drop.
        ConnectionWatch watch;
        std::vector<std::string> said;
        for (const View& view : c.views) {
            if (auto notification = watch.observe(view)) {
                said.push_back(notification->title);
            }
        }
        // Comparing the full list catches an extra or repeated title as well as a missing one.
        EXPECT_EQ(said, c.titles);
    }
}

const Readiness READY{Kind::Ready, "vantrel-helper is ready for you (alice, UID 1000).", {}, {}};
const Readiness NOT_SET_UP{
    Kind::NotSetUp, "vantrel-helper is not ready: the helper service is not registered.", {}, {}};
const Readiness STOPPED{
    Kind::ServiceStopped, "vantrel-helper is not ready: the helper service is not running.", {}, {}};
// A fixed time handed to the model wherever it asks for one, so that what it shows does not depend
// on when the tests run.
constexpr std::int64_t T0 = 1'000'000;

// The window's model drives the watch as the app does: after each event, what it shows.
struct Session {
    SessionModel model;
    ConnectionWatch watch;
    // The titles of all notifications so far, in order; nothing clears it within a session.
    std::vector<std::string> said;

    // Applies the event first and then lets the watch look once. An event that makes several calls
    // on the model is therefore seen only by its end state, and a phase the watch has to notice
    // needs a then() of its own.
    void then(const std::function<void(SessionModel&)>& event, bool focused = false) {
        event(model);
        const Screen screen = model.screen(T0);
        if (auto notification =
                watch.observe({model.phase(), model.readiness().kind, screen.sentence, focused, model.loss_told()})) {
            said.push_back(notification->title);
        }
    }
    // The loss and its cause come from the watch, the rest from the model. Both enabling flags are
    // fixed to true, so toggle_enabled says nothing about the model here; the tests read only the
    // state line.
    StatusItem item() const {
        return status_item({model.phase(), model.readiness().kind, watch.connection_lost(), watch.cause(), true, true,
                            model.reconnect_at().has_value(), model.screen(T0).sentence});
    }
};

TEST(ConnectionWatch, SetUpFinishedWhenTheHelperIsReadyAfterIt) {
    const struct {
        const char* name;
        std::vector<std::function<void(SessionModel&)>> events;
        // Holds from the start of the set up to the last event; the first readiness check runs
        // without focus in every row.
        bool focused;
        std::vector<std::string> titles;
    } cases[] = {
        // Set up that worked goes through Starting the service, and a check or two may still
        // say not set up before the service answers.
        {"set up, the service slow to answer",
         {[](SessionModel& m) { m.set_up_finished(0, ""); }, [](SessionModel& m) { m.readiness_checked(NOT_SET_UP); },
          [](SessionModel& m) { m.readiness_checked(READY); }, [](SessionModel& m) { m.readiness_checked(READY); }},
         false,
         {"Set up finished"}},
        {"set up, the service at once",
         {[](SessionModel& m) { m.set_up_finished(0, ""); }, [](SessionModel& m) { m.readiness_checked(READY); }},
         false,
         {"Set up finished"}},
        {"set up seen in the focused window",
         {[](SessionModel& m) { m.set_up_finished(0, ""); }, [](SessionModel& m) { m.readiness_checked(READY); }},
         true,
         {}},
        {"set up whose service never came up",
         {[](SessionModel& m) { m.set_up_finished(0, ""); }, [](SessionModel& m) { m.readiness_checked(STOPPED); },
          [](SessionModel& m) { m.readiness_checked(STOPPED); }, [](SessionModel& m) { m.readiness_checked(STOPPED); },
          [](SessionModel& m) { m.readiness_checked(STOPPED); }},
         false,
         {}},
        {"set up that failed",
         {[](SessionModel& m) { m.set_up_finished(1, "vantrel-helper: read-only"); },
          [](SessionModel& m) { m.readiness_checked(NOT_SET_UP); }},
         false,
         {}},
        {"set up dismissed", {[](SessionModel& m) { m.set_up_finished(126, ""); }}, false, {}},
    };
    // Success is announced on the first READY after a set up that ended with 0, not on the exit
    // itself: four STOPPED checks in a row bring no title. The second READY in the first row shows
    // that it is said only once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        // Gives both the model and the watch a helper that is not set up before the set up begins,
        // so the later READY is a change.
        session.then([](SessionModel& m) { m.readiness_checked(NOT_SET_UP); });
        session.then([](SessionModel& m) { m.set_up_started(); }, c.focused);
        for (const auto& event : c.events) {
            session.then(event, c.focused);
        }
        EXPECT_EQ(session.said, c.titles);
    }
}

// A notice belongs to its state in the indicator as in the window: Escape that puts a drop
// aside in the window ends "Connection lost" in the menu too, unless a reconnect is pending.
TEST(ConnectionWatch, TheIndicatorTellsTheLossAsLongAsTheWindowDoes) {
    const struct {
        const char* name;
        std::function<void(SessionModel&)> drop;
        // Expected after the notice is put aside; before that, both rows read "Connection lost".
        const char* state_line;
    } cases[] = {
        {"a stop from elsewhere, put aside",
         [](SessionModel& m) {
             // Both calls belong to one event, so the watch goes from Connected straight to the
             // state after core_gone().
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
         },
         "Disconnected"},
        {"a killed Core, reconnecting",
         [](SessionModel& m) {
             m.core_gone({{"Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
             // The pending reconnect is what separates this row from the first: with it, dismiss()
             // leaves the loss standing in the window and in the indicator.
             m.reconnect_planned(T0);
         },
         "Connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        // These four steps bring the session up in the order ready, started, replied, up. The
        // reply and core_up() carry the same number, 4321.
        session.then([](SessionModel& m) { m.readiness_checked(READY); });
        session.then([](SessionModel& m) { m.connect_started(); });
        session.then([](SessionModel& m) { m.start_replied(4321); });
        session.then([](SessionModel& m) { m.core_up(4321, T0); });
        session.then(c.drop);
        // Exactly one title for the whole run: connecting said nothing, and the drop was told
        // once.
        EXPECT_EQ(session.said, std::vector<std::string>{"Connection lost"});
        EXPECT_EQ(session.item().state_line, "Connection lost");
        // Sent through then() and not to the model alone: item() asks the watch about the loss,
        // and the watch learns that the notice is gone only by looking again. The focus is set
        // because the notice is put aside in the window itself.
        session.then([](SessionModel& m) { m.dismiss(); }, true);
        EXPECT_EQ(session.item().state_line, c.state_line);
        EXPECT_EQ(session.model.screen(T0).state, c.state_line) << "the window and the indicator agree";
    }
}

} // namespace
} // namespace vantrel::interface
