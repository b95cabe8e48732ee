// What the window shows for what the helper said, what the Core reported and what the user asked:
// the pure state logic, without a display.

#include "screen.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vantrel::interface {
namespace {

using Action = Screen::Action;

const Readiness READY{Readiness::Kind::Ready, "vantrel-helper is ready for you (alice, UID 1000).", {}, {}};
const Readiness NOT_SET_UP{Readiness::Kind::NotSetUp,
                           "vantrel-helper is not ready: the helper service is not registered.",
                           {"Register it for yourself: pkexec /usr/lib/vantrel/helper install"},
                           "pkexec /usr/lib/vantrel/helper install"};
const Readiness OTHER_USER{Readiness::Kind::Unavailable,
                           "vantrel-helper is not ready: the helper service is registered for another user.",
                           {"bob, or any administrator, can remove the registration: pkexec /usr/lib/vantrel/helper "
                            "uninstall"},
                           "pkexec /usr/lib/vantrel/helper uninstall"};
const Readiness TIMED_OUT{Readiness::Kind::Unavailable,
                          "vantrel-helper is not ready: the helper did not answer within 3 seconds.",
                          {"See how the service fares: systemctl status vantrel-helper"},
                          "systemctl status vantrel-helper"};

constexpr std::int64_t T0 = 1'000'000;

struct Case {
    const char* name;
    std::function<void(SessionModel&)> events;
    std::int64_t now;
    std::string state;
    // Which buttons work: Set up, Connect, Disconnect.
    bool set_up;
    bool connect;
    bool disconnect;
    bool disconnect_shown;
    Action main_action;
    std::string command = {};
    // A part of the notice, when one is expected.
    std::string notice = {};
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"nothing checked yet", [](SessionModel&) {}, T0, "Checking the helper…", false, false, false, false,
         Action::None},
        {"ready", [](SessionModel& m) { m.readiness_checked(READY); }, T0, "Ready", false, true, false, false,
         Action::Connect},
        {"not registered offers set up", [](SessionModel& m) { m.readiness_checked(NOT_SET_UP); }, T0, "Not set up",
         true, false, false, false, Action::SetUp},
        {"not registered, with no pkexec to set up from here",
         [](SessionModel& m) {
             m.offer_set_up(false);
             m.readiness_checked(NOT_SET_UP);
         },
         T0, "Not set up", false, false, false, false, Action::None},
        {"another user's helper offers the command", [](SessionModel& m) { m.readiness_checked(OTHER_USER); }, T0,
         "Not available", false, false, false, false, Action::None, "pkexec /usr/lib/vantrel/helper uninstall"},
        {"a helper that never answers", [](SessionModel& m) { m.readiness_checked(TIMED_OUT); }, T0, "Not available",
         false, false, false, false, Action::None, "systemctl status vantrel-helper"},
        {"waiting for authorisation",
         [](SessionModel& m) {
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
         },
         T0, "Setting up: waiting for authorisation…", false, false, false, false, Action::None},
        {"dismissed password dialog is no error",
         [](SessionModel& m) {
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
             m.set_up_finished(126, "Error executing command as another user: Request dismissed\n");
         },
         T0, "Not set up", true, false, false, false, Action::SetUp, "", "cancelled; nothing was changed"},
        {"set up fails with the helper's own words",
         [](SessionModel& m) {
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
             m.set_up_finished(1, "Error: run systemctl daemon-reload\n");
         },
         T0, "Not set up", true, false, false, false, Action::SetUp, "",
         "Set up failed: Error: run systemctl daemon-reload"},
        {"set up done, then the check says ready",
         [](SessionModel& m) {
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
             m.set_up_finished(0, "");
             m.readiness_checked(READY);
         },
         T0, "Ready", false, true, false, false, Action::Connect, "", "registered for you"},
        {"start sent",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
         },
         T0, "Connecting…", false, false, false, true, Action::None},
        {"started but not yet reported is not connected",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.start_replied(4321);
         },
         T0, "Connecting…", false, false, true, true, Action::Disconnect},
        {"connected once the Core reports, with PID and time",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.start_replied(4321);
             m.core_up(4321, T0);
         },
         T0 + 65, "Connected: Core PID 4321, connected for 1:05", false, false, true, true, Action::Disconnect},
        {"the Core may report before the start reply arrives",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.start_replied(4321);
         },
         T0 + 3, "Connected: Core PID 4321, connected for 0:03", false, false, true, true, Action::Disconnect},
        {"start refused",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.start_failed("the helper could not start the Core: verification failed");
         },
         T0, "Ready", false, true, false, false, Action::Connect, "", "Could not connect: the helper could not"},
        {"stopping stays responsive and offers nothing twice",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.disconnect_started();
         },
         T0, "Stopping…", false, false, false, true, Action::None},
        {"the Core's last word while stopping is expected",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.disconnect_started();
             m.core_down("SIGTERM");
             m.core_gone({});
         },
         T0, "Stopping…", false, false, false, true, Action::None},
        {"stopped",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.disconnect_started();
             m.stop_done();
         },
         T0, "Ready", false, true, false, false, Action::Connect, "", "Disconnected."},
        {"a failed stop goes back to connected",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.disconnect_started();
             m.stop_failed("the helper did not answer within 6 seconds");
         },
         T0 + 1, "Connected: Core PID 4321, connected for 0:01", false, false, true, true, Action::Disconnect, "",
         "Could not disconnect"},
        {"the Core ends by itself, with the log's last lines",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.core_gone({"VantrelCore: giving up", "Core exited on its own: exit status: 1"});
         },
         T0, "Ready", false, true, false, false, Action::Connect, "",
         "The Core ended by itself. The helper's last log lines:\nVantrelCore: giving up\nCore exited on its own"},
        {"stopped by someone else (the helper shut down)",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.core_down("SIGTERM");
             m.core_gone({});
             m.readiness_checked(TIMED_OUT);
         },
         T0, "Not available", false, false, false, false, Action::None, "systemctl status vantrel-helper",
         "The Core was stopped (SIGTERM) without a Disconnect from here."},
        {"a remembered session waits for its Core",
         [](SessionModel& m) {
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.readiness_checked(READY);
         },
         T0, "Connecting…", false, false, true, true, Action::Disconnect},
        {"a remembered session's Core reports again",
         [](SessionModel& m) {
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.core_up(99, T0 - 3600);
         },
         T0 + 2, "Connected: Core PID 99, connected for 1:00:02", false, false, true, true, Action::Disconnect},
        {"a remembered session without a Core is forgotten",
         [](SessionModel& m) {
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.readiness_checked(READY);
             m.resume_gave_up();
         },
         T0, "Ready", false, true, false, false, Action::Connect},
        {"a Core that reports with no session in progress changes nothing",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.core_up(99, T0);
         },
         T0, "Ready", false, true, false, false, Action::Connect},
    };
    return table;
}

TEST(ScreenTest, DrawsEachStateWithItsButtons) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        c.events(model);
        const Screen screen = model.screen(c.now);
        EXPECT_EQ(screen.state, c.state);
        EXPECT_EQ(screen.set_up_enabled, c.set_up);
        EXPECT_EQ(screen.connect_enabled, c.connect);
        EXPECT_EQ(screen.disconnect_enabled, c.disconnect);
        EXPECT_EQ(screen.show_disconnect, c.disconnect_shown);
        EXPECT_EQ(screen.main_action, c.main_action);
        EXPECT_EQ(screen.command, c.command);
        if (c.notice.empty()) {
            EXPECT_EQ(screen.notice, "");
        } else {
            EXPECT_NE(screen.notice.find(c.notice), std::string::npos) << screen.notice;
        }
    }
}

TEST(ScreenTest, IdleScreensCarryTheStatusSentenceAndNextSteps) {
    for (const Readiness& readiness : {READY, NOT_SET_UP, OTHER_USER, TIMED_OUT}) {
        SessionModel model;
        model.readiness_checked(readiness);
        const Screen screen = model.screen(T0);
        EXPECT_EQ(screen.detail, readiness.sentence);
        EXPECT_EQ(screen.next, readiness.next);
    }
}

TEST(ScreenTest, ASessionInProgressNamesWhatStandsInTheWayOfTheNextConnect) {
    SessionModel model;
    model.readiness_checked(READY);
    model.connect_started();
    model.core_up(4321, T0);
    model.readiness_checked(TIMED_OUT);
    const Screen screen = model.screen(T0);
    EXPECT_EQ(screen.state.rfind("Connected", 0), 0u);
    EXPECT_EQ(screen.next, std::vector<std::string>{TIMED_OUT.sentence});
    EXPECT_EQ(screen.command, "");
}

// The window title and the announcement of a change carry the state without its clock, so they
// change when the state does and not every second.
TEST(ScreenTest, TitleNamesTheStateAndHoldsStillWhileTheClockRuns) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        c.events(model);
        const Screen now = model.screen(c.now);
        const Screen later = model.screen(c.now + 61);
        EXPECT_EQ(now.title, later.title);
        if (c.state.starts_with("Connected")) {
            EXPECT_EQ(now.title, "Connected");
            EXPECT_NE(now.state, later.state);
        } else if (c.state.starts_with("Setting up")) {
            EXPECT_EQ(now.title, "Setting up…");
        } else {
            EXPECT_EQ(now.title, c.state);
        }
    }
}

TEST(ScreenTest, DurationsReadAsAClock) {
    struct Row {
        std::int64_t seconds;
        const char* text;
    };
    for (const Row& row : {Row{0, "0:00"}, Row{9, "0:09"}, Row{65, "1:05"}, Row{3599, "59:59"}, Row{3600, "1:00:00"},
                           Row{90061, "25:01:01"}, Row{-5, "0:00"}}) {
        EXPECT_EQ(duration_text(row.seconds), row.text) << row.seconds;
    }
}

} // namespace
} // namespace vantrel::interface
