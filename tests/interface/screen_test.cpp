// What the window shows for what the helper said, what the Core reported and what the user asked:
// the pure state logic, without a display.

#include "screen.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace vantrel::interface {
namespace {

using Action = Screen::Action;
using Kind = Screen::Kind;

// The sentence carries a UID and "vantrel-helper is", both banned from the main view by the
// drawing test. It may turn up under Details, while the screen has to find its own words for the
// same state.
const Readiness READY{Readiness::Kind::Ready, "vantrel-helper is ready for you (alice, UID 1000).", {}, {}};
// Unlike the other unready kinds, this one's command does not reach the screen. The rows expect
// either no command, because Set up can ask by itself, or "vantrel-helperctl setup" where no
// dialog can be shown.
const Readiness NOT_SET_UP{Readiness::Kind::NotSetUp,
                           "vantrel-helper is not ready: the helper service is not registered.",
                           {"Register it for yourself: pkexec /usr/lib/vantrel/helper install"},
                           "pkexec /usr/lib/vantrel/helper install"};
// Here the command is passed through to the screen unchanged and there is no button to go with it.
// The sentence is replaced by plainer words, and the steps stay under Details.
const Readiness OTHER_USER{Readiness::Kind::OtherUser,
                           "vantrel-helper is not ready: the helper service is registered for another user.",
                           {"bob, or any administrator, can remove the registration: pkexec /usr/lib/vantrel/helper "
                            "uninstall"},
                           "pkexec /usr/lib/vantrel/helper uninstall"};
const Readiness STOPPED{Readiness::Kind::ServiceStopped,
                        "vantrel-helper is not ready: the helper service is not running.",
                        {"Start it: sudo systemctl start vantrel-helper"},
                        "sudo systemctl start vantrel-helper"};
const Readiness TIMED_OUT{Readiness::Kind::Unavailable,
                          "vantrel-helper is not ready: the helper did not answer within 3 seconds.",
                          {"See how the service fares: systemctl status vantrel-helper"},
                          "systemctl status vantrel-helper"};

// A fixed base in seconds instead of the real clock, so that elapsed times and countdowns come out
// exact: a session up since T0 and drawn at T0 + 65 reads 1:05.
constexpr std::int64_t T0 = 1'000'000;

// The shortest way to a running session, and the start of most rows about stops and drops. The
// start reply alone leaves the model connecting; it is core_up, with the same PID and the start
// time, that makes it connected.
void connected(SessionModel& m) {
    m.readiness_checked(READY);
    m.connect_started();
    m.start_replied(4321);
    m.core_up(4321, T0);
}

// Runs one whole attempt at set up. The status decides first: 0 is success, 126 a dismissed
// dialog, 127 a refusal or no way to ask, and others are the helper's own failure. For 127 the
// text in said tells the two apart.
void set_up_ends(SessionModel& m, int status, const std::string& said) {
    m.readiness_checked(NOT_SET_UP);
    m.set_up_started();
    m.set_up_finished(status, said);
}

// One row is a list of events played on a fresh model and the screen expected afterwards. The
// drawing test and the title test both run the whole table, so a new row has to hold for both.
struct Case {
    const char* name;
    std::function<void(SessionModel&)> events;
    // The moment the screen is drawn, not the moment of the events, which carry their own times.
    // It matters for the connection clock and the countdown.
    std::int64_t now;
    std::string state;
    Kind kind;
    // A part of the one sentence.
    std::string sentence;
    // The action and its enabled flag are checked apart, because a disabled button still has a
    // meaning: a disabled SetUp next to a command differs from None, where there is nothing to
    // press.
    Action action;
    bool action_enabled;
    // Compared for equality, so a row that leaves it out asserts that no command is shown.
    std::string command = {};
};

// Built once on first call and then shared. The rows hold no model of their own, so neither the
// order of the rows nor the test that asks first can change a result.
const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"nothing checked yet", [](SessionModel&) {}, T0, "Checking…", Kind::Disconnected, "Looking at",
         Action::Connect, false},
        {"ready", [](SessionModel& m) { m.readiness_checked(READY); }, T0, "Disconnected", Kind::Disconnected,
         "The VPN is off.", Action::Connect, true},
        {"not registered says what it asks for before asking", [](SessionModel& m) { m.readiness_checked(NOT_SET_UP); },
         T0, "Not set up", Kind::Disconnected, "Vantrel needs a one-time permission to start the VPN engine.",
         Action::SetUp, true},
        {"not registered on a sudo-only machine offers the terminal",
         [](SessionModel& m) {
             // Told before any check that no dialog can be shown, the model goes straight to the
             // terminal command. The kind stays Disconnected, since nothing was tried and nothing
             // failed; the same fallback after a failed attempt is a Problem.
             m.offer_set_up(false);
             m.readiness_checked(NOT_SET_UP);
         },
         T0, "Not set up", Kind::Disconnected, "No password dialog can be shown here. Run this in a terminal:",
         Action::SetUp, false, "vantrel-helperctl setup"},
        {"another user's helper offers the command", [](SessionModel& m) { m.readiness_checked(OTHER_USER); }, T0,
         "Not available", Kind::Problem, "set up for another person", Action::None, false,
         "pkexec /usr/lib/vantrel/helper uninstall"},
        {"a stopped service", [](SessionModel& m) { m.readiness_checked(STOPPED); }, T0, "Not available", Kind::Problem,
         "The VPN service is not running.", Action::None, false, "sudo systemctl start vantrel-helper"},
        {"a helper that never answers", [](SessionModel& m) { m.readiness_checked(TIMED_OUT); }, T0, "Not available",
         Kind::Problem, "cannot reach the VPN service", Action::None, false, "systemctl status vantrel-helper"},
        {"waiting for the password",
         [](SessionModel& m) {
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
         },
         T0, "Setting up…", Kind::Disconnected, "Enter your password", Action::Cancel, true},
        {"set up cancelled shows nothing but the button, as a dismissed dialog",
         [](SessionModel& m) {
             // A cancel from the window has to end in the same screen as status 126 from the
             // password dialog in the next row: no notice, and Set up ready to be pressed again.
             m.readiness_checked(NOT_SET_UP);
             m.set_up_started();
             m.set_up_cancelled();
         },
         T0, "Not set up", Kind::Disconnected, "Vantrel needs a one-time permission", Action::SetUp, true},
        {"dismissed password dialog shows nothing but the button",
         [](SessionModel& m) { set_up_ends(m, 126, "Error executing command as another user: Request dismissed\n"); },
         T0, "Not set up", Kind::Disconnected, "Vantrel needs a one-time permission", Action::SetUp, true},
        {"wrong password",
         [](SessionModel& m) {
             // Status 127 alone is ambiguous. "Not authorized" in the output makes it a wrong
             // password, so trying again makes sense and the button stays enabled.
             set_up_ends(m, 127,
                         "Error executing command as another user: Not authorized\n\nThis incident has been "
                         "reported.\n");
         },
         T0, "Not set up", Kind::Problem, "The password was not accepted. Try again.", Action::SetUp, true},
        {"no authentication agent gives the terminal",
         [](SessionModel& m) {
             // The same status 127 as for a wrong password, but the words about the authentication
             // agent mean that no one could be asked. Trying again from the button would end the
             // same way, so it is disabled and the terminal command takes its place.
             set_up_ends(m, 127,
                         "Error creating textual authentication agent: Error opening current controlling "
                         "terminal for the process (`/dev/tty'): No such device or address\n");
         },
         T0, "Not set up", Kind::Problem, "No password dialog can be shown here. Run this in a terminal:",
         Action::SetUp, false, "vantrel-helperctl setup"},
        // Escape puts the fallback aside: with a way to ask found since, Set up asks again.
        {"the terminal fallback put aside offers Set up again",
         [](SessionModel& m) {
             // The repeated NOT_SET_UP check in the middle does not remove the fallback; dismiss
             // does. After it the command is gone, the button is enabled and the kind is back to
             // Disconnected.
             set_up_ends(m, 127, "Error creating textual authentication agent: no terminal\n");
             m.readiness_checked(NOT_SET_UP);
             m.dismiss();
         },
         T0, "Not set up", Kind::Disconnected, "Vantrel needs a one-time permission", Action::SetUp, true},
        {"no pkexec to run gives the terminal",
         [](SessionModel& m) {
             // No set_up_started and no exit status here: the question could not even be put. It
             // leads to the same fallback as a missing authentication agent.
             m.readiness_checked(NOT_SET_UP);
             m.set_up_could_not_ask();
         },
         T0, "Not set up", Kind::Problem, "No password dialog can be shown here.", Action::SetUp, false,
         "vantrel-helperctl setup"},
        // The helper's words name paths and units: they go under Details.
        {"the helper's failure in a plain sentence",
         [](SessionModel& m) {
             // Any status besides 0, 126 and 127 in these rows is treated as a failure of the set
             // up itself. The button stays enabled, as the person may put the cause right and try
             // again.
             set_up_ends(m, 1,
                         "vantrel-helper: the registration could not be written because "
                         "/etc/systemd/system/vantrel-helper.service.d/owner.conf is on a read-only file system\n");
         },
         T0, "Not set up", Kind::Problem, "Set up did not finish. Details say why.", Action::SetUp, true},
        {"a set up that failed without a word", [](SessionModel& m) { set_up_ends(m, 3, ""); }, T0, "Not set up",
         Kind::Problem, "Set up did not finish. Details say why.", Action::SetUp, true},
        {"set up that could not run",
         [](SessionModel& m) {
             // Here there is a reason but no exit status, because nothing ran. The reason names a
             // path, so the screen says the same plain sentence as for a failure with a status.
             m.readiness_checked(NOT_SET_UP);
             m.set_up_failed("could not run /usr/bin/pkexec: Permission denied");
         },
         T0, "Not set up", Kind::Problem, "Set up did not finish. Details say why.", Action::SetUp, true},
        {"set up done: the service is starting",
         [](SessionModel& m) {
             // After a successful set up, a check that still says "not registered" is taken as out
             // of date. Without this the window would fall back to Set up just after the person
             // had given the password.
             set_up_ends(m, 0, "");
             m.readiness_checked(NOT_SET_UP);
         },
         T0, "Starting the service…", Kind::Connecting, "starting", Action::Connect, false},
        {"set up done, then the check says ready",
         [](SessionModel& m) {
             set_up_ends(m, 0, "");
             m.readiness_checked(READY);
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"a service that never comes up after set up",
         [](SessionModel& m) {
             set_up_ends(m, 0, "");
             // Patience after set up has a limit. Four checks that find the service stopped are
             // enough to leave "Starting the service…" and show the problem with its command; the
             // row does not say at which of the four it happens.
             for (int i = 0; i < 4; ++i) {
                 m.readiness_checked(STOPPED);
             }
         },
         T0, "Not available", Kind::Problem, "not running", Action::None, false, "sudo systemctl start vantrel-helper"},
        {"start sent can be cancelled",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
         },
         T0, "Connecting…", Kind::Connecting, "Starting the VPN engine", Action::Cancel, true},
        {"started but not yet reported is not connected",
         [](SessionModel& m) {
             // The reply gives the PID but proves only that the start was accepted. The state
             // stays Connecting, with Cancel on offer, until core_up arrives.
             m.readiness_checked(READY);
             m.connect_started();
             m.start_replied(4321);
         },
         T0, "Connecting…", Kind::Connecting, "Starting the VPN engine", Action::Cancel, true},
        {"a helper that stops answering while connecting does not contradict the state",
         [](SessionModel& m) {
             // A check that times out during a start is not allowed to replace the session's
             // state. The start has its own outcome, through start_replied, core_up or
             // start_failed.
             m.readiness_checked(READY);
             m.connect_started();
             m.readiness_checked(TIMED_OUT);
         },
         T0, "Connecting…", Kind::Connecting, "Starting the VPN engine.", Action::Cancel, true},
        {"cancel before the start reply waits for it",
         [](SessionModel& m) {
             // No PID is known yet, so the stop has to wait for the start reply. The button is
             // disabled meanwhile, since the request has already been taken.
             m.readiness_checked(READY);
             m.connect_started();
             m.disconnect_started();
         },
         T0, "Disconnecting…", Kind::Connecting, "Stopping", Action::Disconnect, false},
        {"a cancelled start that failed needs no word",
         [](SessionModel& m) {
             // The failure comes after the person gave up on the start, so what they wanted is
             // already true: nothing runs. Without the disconnect_started before it, start_failed
             // raises a Problem.
             m.readiness_checked(READY);
             m.connect_started();
             m.disconnect_started();
             m.start_failed("the helper did not answer within 15 seconds");
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"connected once the Core reports, with its time", connected, T0 + 65, "Connected · 1:05", Kind::Connected,
         "running", Action::Disconnect, true},
        {"the Core may report before the start reply arrives",
         [](SessionModel& m) {
             // The two messages may arrive in either order. The late start_replied must not take a
             // connected model back to connecting or reset its clock, which still counts from T0.
             m.readiness_checked(READY);
             m.connect_started();
             m.core_up(4321, T0);
             m.start_replied(4321);
         },
         T0 + 3, "Connected · 0:03", Kind::Connected, "running", Action::Disconnect, true},
        {"start refused",
         [](SessionModel& m) {
             m.readiness_checked(READY);
             m.connect_started();
             m.start_failed("the helper could not start the Core: verification failed");
         },
         T0, "Disconnected", Kind::Problem, "could not be started", Action::Connect, true},
        {"disconnecting offers nothing twice",
         [](SessionModel& m) {
             connected(m);
             m.disconnect_started();
         },
         T0, "Disconnecting…", Kind::Connecting, "Stopping", Action::Disconnect, false},
        {"the Core's last word while stopping is expected",
         [](SessionModel& m) {
             // During a stop the Core's SIGTERM and its end are the wanted result, not a lost
             // connection. They do not finish the stop either: the state stays Disconnecting until
             // stop_done or stop_failed.
             connected(m);
             m.disconnect_started();
             m.core_down("SIGTERM");
             m.core_gone({});
         },
         T0, "Disconnecting…", Kind::Connecting, "Stopping", Action::Disconnect, false},
        {"disconnected",
         [](SessionModel& m) {
             connected(m);
             m.disconnect_started();
             m.stop_done();
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"a failed stop goes back to connected",
         [](SessionModel& m) {
             // The session is still there, so its state and clock go on from T0, while the kind
             // turns to Problem to tell of the failed stop. Disconnect is enabled again for
             // another try.
             connected(m);
             m.disconnect_started();
             m.stop_failed("the helper did not answer within 6 seconds");
         },
         T0 + 1, "Connected · 0:01", Kind::Problem, "Could not disconnect", Action::Disconnect, true},
        // How the Core ended, in words; the signal or the exit status stays under Details.
        {"the Core killed from outside",
         [](SessionModel& m) {
             // As the rows use it, the argument holds the last log lines, then whether the helper
             // is still running, then whether its log was seen to start anew. The cause is read
             // from the "exited on its own" line: signal 9 means stopped from outside.
             connected(m);
             m.core_gone({{"VantrelCore: giving up", "Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
         },
         T0, "Connection lost", Kind::Problem, "The VPN engine was stopped unexpectedly.", Action::Connect, true},
        {"the Core crashed",
         [](SessionModel& m) {
             // Signal 11 is a fault within the Core, so it gets other words than signal 9,
             // although both lines have the same shape.
             connected(m);
             m.core_gone({{"Core exited on its own: signal: 11 (SIGSEGV) (core dumped)"}, true, false});
         },
         T0, "Connection lost", Kind::Problem, "The VPN engine stopped because of an error.", Action::Connect, true},
        {"the Core ended by itself",
         [](SessionModel& m) {
             // An exit status instead of a signal gives "ended by itself", whatever the Core
             // printed before it. The "no route" line is not quoted in the sentence.
             connected(m);
             m.core_gone({{"VantrelCore: fatal: no route", "Core exited on its own: exit status: 1"}, true, false});
         },
         T0, "Connection lost", Kind::Problem, "The VPN engine ended by itself.", Action::Connect, true},
        {"the service stopped: the helper went with its Core",
         [](SessionModel& m) {
             // SIGTERM with the helper gone means that the whole service was stopped. With the
             // helper still running, the same SIGTERM is read as a stop asked for by another
             // program.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
         },
         T0, "Connection lost", Kind::Problem, "The VPN service was stopped.", Action::Connect, true},
        {"the stopped service, then its check",
         [](SessionModel& m) {
             // The check after the drop changes the state line, the action and the command, but
             // the sentence keeps the cause of the drop. A plain STOPPED check without a session
             // says "is not running" instead.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.readiness_checked(STOPPED);
         },
         T0, "Not available", Kind::Problem, "The VPN service was stopped.", Action::None, false,
         "sudo systemctl start vantrel-helper"},
        {"the stopped service started again",
         [](SessionModel& m) {
             // The drop left the wish to be connected in place, so a service that is ready again
             // leads to "Reconnecting now." without reconnect_planned being called. The words
             // about the stopped service go, as they are no longer true.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.readiness_checked(STOPPED);
             m.helper_log_restarted();
             m.readiness_checked(READY);
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off. Reconnecting now.", Action::Cancel, true},
        {"the service restarted before it could be seen down",
         [](SessionModel& m) {
             // The log starting anew shows that the helper came back, so "was stopped" becomes
             // "restarted". No check had yet said STOPPED, and the state stays "Connection lost".
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.helper_log_restarted();
         },
         T0, "Connection lost", Kind::Problem, "restarted, as it does for an update", Action::Connect, true},
        {"the service restarted, its new log read at once",
         [](SessionModel& m) {
             // The third value tells of the restart within core_gone itself, with no
             // helper_log_restarted call. Both ways have to end in the same words.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, true, true});
         },
         T0, "Connection lost", Kind::Problem, "restarted", Action::Connect, true},
        {"stopped by another program while the helper runs on",
         [](SessionModel& m) {
             // No "exited on its own" line here: the Core was asked to end, and the helper that
             // ran it is still up. That leaves a stop from elsewhere, which also means no
             // countdown.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{"Helper log line"}, true, false});
         },
         T0, "Connection lost", Kind::Problem, "Another app or vantrel-helperctl disconnected the VPN.",
         Action::Connect, true},
        {"a lost connection counts down to the attempt to connect again",
         [](SessionModel& m) {
             // The first wait is 1 second, so an attempt planned at T0 is due at T0 + 1 and drawn
             // at T0 as "in 1 s". With a countdown set, the action is Cancel instead of Connect.
             connected(m);
             m.core_gone({{"Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
             m.reconnect_planned(T0);
         },
         T0, "Connection lost", Kind::Problem, "stopped unexpectedly. Reconnecting in 1 s.", Action::Cancel, true},
        // Escape puts the words aside, not the countdown: the window and the indicator go on
        // telling the drop that a reconnect is pending for.
        {"Escape during the countdown keeps the drop it counts down for",
         [](SessionModel& m) {
             connected(m);
             m.core_gone({{"Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
             m.reconnect_planned(T0);
             m.dismiss();
         },
         T0, "Connection lost", Kind::Problem, "stopped unexpectedly. Reconnecting in 1 s.", Action::Cancel, true},
        {"an attempt that fails keeps the state line and waits longer",
         [](SessionModel& m) {
             // The waits add up: the first attempt is due at T0 + 1 and fails, the second waits 2
             // seconds from there and is due at T0 + 3. Drawn at T0 + 2, it has 1 second left.
             connected(m);
             m.core_gone({});
             m.reconnect_planned(T0);
             m.connect_started();
             m.start_failed("the helper did not answer within 6 seconds");
             m.reconnect_planned(T0 + 1);
         },
         T0 + 2, "Connection lost", Kind::Problem, "could not be started. Reconnecting in 1 s.", Action::Cancel, true},
        {"an attempt under way shows as connecting",
         [](SessionModel& m) {
             connected(m);
             m.core_gone({});
             m.reconnect_planned(T0);
             m.connect_started();
         },
         T0 + 1, "Connecting…", Kind::Connecting, "Starting the VPN engine.", Action::Cancel, true},
        {"the stopped service back during the back-off is tried at once",
         [](SessionModel& m) {
             // Both planned waits are cut short by READY. At T0 + 1 the second one would still be
             // running, yet the sentence says "now", because the service whose absence caused the
             // drop is back.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.reconnect_planned(T0);
             m.readiness_checked(STOPPED);
             m.reconnect_planned(T0 + 1);
             m.readiness_checked(READY);
         },
         T0 + 1, "Disconnected", Kind::Disconnected, "The VPN is off. Reconnecting now.", Action::Cancel, true},
        {"the stopped service counts down too",
         [](SessionModel& m) {
             // Planning an attempt adds the countdown and Cancel to the stopped service's screen
             // but keeps its command, so the person can start the service by hand without waiting.
             connected(m);
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.readiness_checked(STOPPED);
             m.reconnect_planned(T0);
         },
         T0, "Not available", Kind::Problem, "The VPN service was stopped. Reconnecting in 1 s.", Action::Cancel, true,
         "sudo systemctl start vantrel-helper"},
        {"the reconnected session counts its own time",
         [](SessionModel& m) {
             // The new Core has its own PID and start time. It came up at T0 + 1, so at T0 + 3 the
             // clock shows 0:02; counting on from the first session would show 0:03.
             connected(m);
             m.core_gone({});
             m.reconnect_planned(T0);
             m.connect_started();
             m.start_replied(4322);
             m.core_up(4322, T0 + 1);
         },
         T0 + 3, "Connected · 0:02", Kind::Connected, "The VPN engine is running.", Action::Disconnect, true},
        {"a lost connection no longer reconnected is dismissed",
         [](SessionModel& m) {
             // Escape alone would not do this while a countdown runs. disconnect_started first
             // ends the countdown, and dismiss can then put the words about the drop aside.
             connected(m);
             m.core_gone({});
             m.reconnect_planned(T0);
             m.disconnect_started();
             m.dismiss();
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"a lost connection goes with the registration",
         [](SessionModel& m) {
             // With no registration there is nothing to connect again with, so Set up replaces
             // both the drop and its sentence. A leftover notice would hide the one step that
             // helps.
             connected(m);
             m.core_gone({});
             m.readiness_checked(NOT_SET_UP);
         },
         T0, "Not set up", Kind::Disconnected, "one-time permission", Action::SetUp, true},
        {"a notice goes with the state that raised it",
         [](SessionModel& m) {
             // The refused start belongs to the ready state it happened in. Passing through
             // NOT_SET_UP drops it for good; coming back to READY does not bring it up again.
             m.readiness_checked(READY);
             m.connect_started();
             m.start_failed("refused");
             m.readiness_checked(NOT_SET_UP);
             m.readiness_checked(READY);
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"a remembered session waits for its Core",
         [](SessionModel& m) {
             // A remembered session starts in Connecting, without a start request. The READY check
             // only tells of the helper and must not turn the screen to Disconnected while the
             // Core may still report.
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.readiness_checked(READY);
         },
         T0, "Connecting…", Kind::Connecting, "last session", Action::Cancel, true},
        {"a remembered session's Core reports again",
         [](SessionModel& m) {
             // PID 99 is accepted although no start reply named it, because a resumed session has
             // none to compare with. The clock uses the Core's own start: from T0 - 3600 to T0 + 2
             // is 3602 seconds, shown as 1:00:02.
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.core_up(99, T0 - 3600);
         },
         T0 + 2, "Connected · 1:00:02", Kind::Connected, "running", Action::Disconnect, true},
        {"a remembered session without a Core is forgotten",
         [](SessionModel& m) {
             // Giving up is silent, with no Problem and no countdown: the person asked for nothing
             // in this run that could have failed.
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.readiness_checked(READY);
             m.resume_gave_up();
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
        {"a Core that reports with no session in progress changes nothing",
         [](SessionModel& m) {
             // Without a start or a resume before it, a report must not connect the window, or a
             // Core that nobody asked for here would appear as the person's own session.
             m.readiness_checked(READY);
             m.core_up(99, T0);
         },
         T0, "Disconnected", Kind::Disconnected, "The VPN is off.", Action::Connect, true},
    };
    return table;
}

// Plays each row on a new model and compares the whole visible result. The sentence is matched by
// a part of it, the other fields exactly, so wording around the part may change without touching
// the table.
TEST(ScreenTest, DrawsEachStateWithItsSentenceAndAction) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        c.events(model);
        const Screen screen = model.screen(c.now);
        EXPECT_EQ(screen.state, c.state);
        EXPECT_EQ(screen.kind, c.kind);
        EXPECT_NE(screen.sentence.find(c.sentence), std::string::npos) << screen.sentence;
        EXPECT_EQ(screen.action, c.action);
        EXPECT_EQ(screen.action_enabled, c.action_enabled);
        EXPECT_EQ(screen.command, c.command);
        // The main view speaks to a person: no PIDs, sockets or helper sentences in it.
        for (const char* internal : {"PID", "pid", "UID", "/tmp/", "/etc/", "vantrel-helper is",
                                     "vantrel-helper:", "signal", "SIG", "exit status", "Core"}) {
            // The search is case-sensitive and takes the strings literally. "vantrel-helperctl" is
            // allowed, since only "vantrel-helper is" and "vantrel-helper:" are banned, and "Core"
            // is why the sentences speak of the VPN engine.
            EXPECT_EQ(screen.state.find(internal), std::string::npos) << internal;
            EXPECT_EQ(screen.sentence.find(internal), std::string::npos) << internal << ": " << screen.sentence;
        }
        // A button that cannot act says why, unless the state says it plainly.
        if (!c.action_enabled && c.state == "Not set up") {
            // This concerns the rows where the terminal command replaces the password dialog:
            // SetUp is shown but disabled, and the hint has to explain it.
            EXPECT_FALSE(screen.action_hint.empty());
        }
    }
}

// Goes round plan, attempt and failure until the wait stops growing, then connects once and drops
// again to see the wait back at 1 second.
TEST(ScreenTest, TheBackOffDoublesToThirtySecondsAndStartsOverOnceConnected) {
    SessionModel model;
    connected(model);
    model.core_gone({});
    std::int64_t now = T0;
    // Each wait is twice the one before until 32 would be next, which is held at 30. The second 30
    // shows that it stays there.
    for (const std::int64_t wait : {1, 2, 4, 8, 16, 30, 30}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(model.reconnect_wanted());
        model.reconnect_planned(now);
        ASSERT_EQ(model.reconnect_at(), now + wait);
        EXPECT_FALSE(model.reconnect_wanted()) << "one attempt is set at a time";
        // Moves the time to when the attempt is due, so the next wait counts from the failed
        // attempt: due times run T0 + 1, T0 + 3, T0 + 7 and so on.
        now += wait;
        model.connect_started();
        EXPECT_FALSE(model.reconnect_at()) << "no attempt is due while one is under way";
        // The failure brings the wish for another attempt back, which the next round asserts
        // first. It must not reset the wait; only a Core that reports does.
        model.start_failed("the helper did not answer within 6 seconds");
    }
    model.connect_started();
    model.start_replied(4400);
    model.core_up(4400, now);
    EXPECT_FALSE(model.reconnect_wanted());
    model.core_gone({});
    model.reconnect_planned(now);
    EXPECT_EQ(model.reconnect_at(), now + 1);
}

// Only the person ends the wish to be connected: a Disconnect, a Cancel, a stop from another
// program. A stop that turns out to have been the service's own shutdown leaves it.
TEST(ScreenTest, TheWishToBeConnectedEndsOnlyWithTheUsersStop) {
    // Every row starts from a connected session. The wish counts as alive if an attempt is wanted
    // or already planned, since planning one turns reconnect_wanted off.
    const struct {
        const char* name;
        std::function<void(SessionModel&)> events;
        bool wanted;
    } cases[] = {
        {"the Core killed", [](SessionModel& m) { m.core_gone({}); }, true},
        {"a remembered session's Core gone",
         [](SessionModel& m) {
             // The finished Disconnect first ends the wish, so a true result proves that the
             // resumed session brought it back, and not that it was left over from the first one.
             m.disconnect_started();
             m.stop_done();
             m.resume_started("/tmp/QuorvexSocket_7.sock");
             m.core_up(99, T0);
             m.core_gone({});
         },
         true},
        {"a Disconnect",
         [](SessionModel& m) {
             m.disconnect_started();
             m.stop_done();
         },
         false},
        {"a Disconnect while the next attempt waits",
         [](SessionModel& m) {
             // The return value and the wish are separate matters. With no Core running there is
             // no stop to send, so the call returns false, but it still cancels the planned
             // attempt.
             m.core_gone({});
             m.reconnect_planned(T0);
             EXPECT_FALSE(m.disconnect_started()) << "nothing runs to stop";
         },
         false},
        {"a Cancel of an attempt",
         [](SessionModel& m) {
             m.core_gone({});
             m.reconnect_planned(T0);
             m.connect_started();
             m.disconnect_started();
             m.stop_done();
         },
         false},
        {"the registration gone",
         [](SessionModel& m) {
             m.core_gone({{}, false, false});
             m.readiness_checked(NOT_SET_UP);
         },
         false},
        {"a stop from another program",
         [](SessionModel& m) {
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
         },
         false},
        {"a stop from another program, the helper answering on",
         [](SessionModel& m) {
             // stop_checked with the helper answering settles that the stop came from another
             // program. A log restart seen after that is a separate event and must not revive the
             // wish, as it does two rows further down where no check came first.
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
             m.stop_checked(true, false);
             m.helper_log_restarted();
         },
         false},
        {"a stop that was the service's shutdown, the helper gone a moment later",
         [](SessionModel& m) {
             // At core_gone the helper still seemed to run, so this first looks like a stop by
             // another program. The check that finds it gone corrects that to a service shutdown,
             // and the wish returns.
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
             m.stop_checked(false, false);
         },
         true},
        {"a stop that was the service's restart, its new log seen first",
         [](SessionModel& m) {
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
             m.helper_log_restarted();
         },
         true},
        {"the service restarted under the session, seen before the Core's end",
         [](SessionModel& m) {
             // The restart is seen while the session still stands, so it has to be remembered
             // until the Core's end arrives. Forgotten, the SIGTERM with a running helper would be
             // taken for the person's stop.
             m.helper_log_restarted();
             m.core_down("SIGTERM");
             m.core_gone({{}, true, false});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        connected(model);
        c.events(model);
        EXPECT_EQ(model.reconnect_wanted() || model.reconnect_at().has_value(), c.wanted);
        const std::string sentence = model.screen(T0).sentence;
        if (!c.wanted) {
            EXPECT_EQ(sentence.find("Reconnecting"), std::string::npos) << sentence;
        }
    }
}

// Cancel during the countdown ends the wish to be connected: the drop stays told with its cause,
// and the action is what it is without a countdown.
TEST(ScreenTest, CancelDuringTheCountdownStopsReconnectingAndKeepsTheCause) {
    // The sentence is the full text this time, compared for equality, so a countdown left at its
    // end would fail the test.
    const struct {
        const char* name;
        std::function<void(SessionModel&)> drop;
        std::string state;
        std::string sentence;
        Action action;
    } cases[] = {
        {"the Core killed",
         [](SessionModel& m) {
             m.core_gone({{"Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
         },
         "Connection lost", "The VPN engine was stopped unexpectedly.", Action::Connect},
        {"the service stopped",
         [](SessionModel& m) {
             m.core_down("SIGTERM");
             m.core_gone({{}, false, false});
             m.readiness_checked(STOPPED);
         },
         "Not available", "The VPN service was stopped.", Action::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        connected(model);
        c.drop(model);
        // Only the planned attempt turns the action to Cancel. Without it the same drops offer
        // Connect, or None for a stopped service, and those are what must come back after the
        // cancel.
        model.reconnect_planned(T0);
        const Screen counting = model.screen(T0);
        ASSERT_EQ(counting.action, Action::Cancel);
        EXPECT_TRUE(counting.action_enabled);
        EXPECT_NE(counting.action_hint.find("Stops reconnecting"), std::string::npos) << counting.action_hint;

        EXPECT_FALSE(model.disconnect_started()) << "nothing runs to stop";
        EXPECT_FALSE(model.reconnect_at());
        EXPECT_FALSE(model.reconnect_wanted());
        // The attempt was due at T0 + 1. Drawing at T0 + 5 shows that a cancelled one does not
        // come back as overdue.
        const Screen after = model.screen(T0 + 5);
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.sentence, c.sentence);
        EXPECT_EQ(after.kind, Kind::Problem);
        EXPECT_EQ(after.action, c.action);
        EXPECT_EQ(after.action_hint, "");
        // The service back again is no reason to connect: nobody wants it now.
        model.readiness_checked(READY);
        EXPECT_FALSE(model.reconnect_wanted() || model.reconnect_at());
    }
}

// The counterpart of the ban on internal words: what the main view may not say has to be found
// under Details, or the person could not learn the cause.
TEST(ScreenTest, DetailsHoldTheFactsTheMainViewLeavesOut) {
    for (const Readiness& readiness : {READY, NOT_SET_UP, OTHER_USER, TIMED_OUT}) {
        SessionModel model;
        model.readiness_checked(readiness);
        const std::string details = model.screen(T0).details;
        EXPECT_NE(details.find(readiness.sentence), std::string::npos) << details;
        for (const auto& step : readiness.next) {
            EXPECT_NE(details.find(step), std::string::npos) << details;
        }
    }
    SessionModel connected_model;
    connected(connected_model);
    // "PID" is banned from the state and the sentence, so Details is where the number given by the
    // start reply can be read.
    EXPECT_NE(connected_model.screen(T0).details.find("Core PID 4321"), std::string::npos);

    // Two sources meet here: the signal comes from core_down and the last log lines from
    // core_gone. Neither may replace the other.
    SessionModel lost;
    connected(lost);
    lost.core_down("SIGTERM");
    lost.core_gone({{"VantrelCore: bye"}, true, false});
    const std::string details = lost.screen(T0).details;
    EXPECT_NE(details.find("down SIGTERM"), std::string::npos) << details;
    EXPECT_NE(details.find("VantrelCore: bye"), std::string::npos) << details;

    SessionModel refused;
    // Output of several lines is searched line by line, so a second line lost on the way to
    // Details would be noticed.
    set_up_ends(refused, 1, "vantrel-helper: /etc/systemd/system is read-only\nsecond line\n");
    for (const char* said : {"vantrel-helper: /etc/systemd/system is read-only", "second line"}) {
        EXPECT_NE(refused.screen(T0).details.find(said), std::string::npos) << said;
    }
    SessionModel silent;
    // With no output to show, the exit status is the only fact left. The main sentence promises
    // that Details say why, so they may not be empty of a reason.
    set_up_ends(silent, 3, "");
    EXPECT_NE(silent.screen(T0).details.find("exit status 3"), std::string::npos) << silent.screen(T0).details;

    SessionModel killed;
    connected(killed);
    killed.core_gone({{"Core exited on its own: signal: 9 (SIGKILL)"}, true, false});
    EXPECT_NE(killed.screen(T0).details.find("signal: 9 (SIGKILL)"), std::string::npos);
}

// Follows a cancel through the time when the Core's PID is not yet known: the request is kept, the
// reply names what to stop, and a failed stop leaves the model where it can be cancelled again.
TEST(ScreenTest, ACancelBeforeTheStartReplyStopsTheCoreTheReplyNames) {
    SessionModel model;
    model.readiness_checked(READY);
    model.connect_started();
    EXPECT_TRUE(model.start_outstanding());
    ASSERT_TRUE(model.disconnect_started());
    EXPECT_TRUE(model.stop_pending());
    // The first call returned true, which asks for a stop. A second true would ask for the same
    // stop again while it is still waiting for the PID.
    EXPECT_FALSE(model.disconnect_started()) << "a second Cancel stops nothing twice";
    // The reply ends the wait but not the cancel. The phase goes to Stopping with the PID
    // recorded, instead of to WaitingForCore as it would without the cancel.
    model.start_replied(4321);
    EXPECT_FALSE(model.start_outstanding());
    EXPECT_EQ(model.phase(), Phase::Stopping);
    EXPECT_EQ(model.core_pid(), 4321);
    // A Core that reports now is being stopped: it does not make the window connected.
    model.core_up(4321, T0);
    EXPECT_EQ(model.phase(), Phase::Stopping);
    // A failed stop of a cancelled start goes back to waiting, where Cancel works again.
    model.stop_failed("the helper did not answer within 6 seconds");
    // The phase is WaitingForCore and not connected, even though the Core reported during the
    // stop: that report was set aside.
    EXPECT_EQ(model.phase(), Phase::WaitingForCore);
    EXPECT_EQ(model.screen(T0).action, Action::Cancel);
}

// The window title and the announcement of a change carry the state without its clock, so they
// change when the state does and not every second.
TEST(ScreenTest, TitleNamesTheStateAndHoldsStillWhileTheClockRuns) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        SessionModel model;
        c.events(model);
        const Screen now = model.screen(c.now);
        // 61 seconds change the clock for certain, for example from 1:05 to 2:06, and run past the
        // countdowns in the table. The title has to stay the same through both.
        const Screen later = model.screen(c.now + 61);
        EXPECT_EQ(now.title, later.title);
        // The prefix picks the rows with a clock in the state line; "Connecting…" and "Connection
        // lost" do not match it. For the others the title is the state line itself.
        if (c.state.starts_with("Connected")) {
            EXPECT_EQ(now.title, "Connected");
            EXPECT_NE(now.state, later.state);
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
    // Hours appear from 3600 seconds on and are not folded into days: 90061 is 25 × 3600 + 60 + 1,
    // shown as 25:01:01. Minutes get a leading zero only after hours. A negative time, as when the
    // clock is set back, reads 0:00.
    for (const Row& row : {Row{0, "0:00"}, Row{9, "0:09"}, Row{65, "1:05"}, Row{3599, "59:59"}, Row{3600, "1:00:00"},
                           Row{90061, "25:01:01"}, Row{-5, "0:00"}}) {
        EXPECT_EQ(duration_text(row.seconds), row.text) << row.seconds;
    }
}

} // namespace
} // namespace vantrel::interface
