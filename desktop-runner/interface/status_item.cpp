/*
 * Turns the session's phase, the helper's readiness and the connection flags into what a status
 * item shows, and then into a text message. status_item() lets words() choose the look and the
 * texts, maps the look to an icon name, and works out the toggle separately from the same input.
 * status_item_message() flattens the result into lines. Nothing is kept between calls, so equal
 * input in the same language gives an equal item.
 */
#include "status_item.hpp"

#include "base/translation.hpp"

namespace vantrel::interface {

namespace {

const char* icon_of(StatusItem::Look look) {
    switch (look) {
    case StatusItem::Look::Disconnected: return "network-vpn-disconnected-symbolic";
    case StatusItem::Look::Connecting: return "network-vpn-acquiring-symbolic";
    case StatusItem::Look::Connected: return "network-vpn-symbolic";
    case StatusItem::Look::Problem: return "network-error-symbolic";
    }
    return "network-vpn-disconnected-symbolic";
}

struct Words {
    StatusItem::Look look;
    std::string state_line;
    // Added to the tooltip after the state line.
    std::string why;
};

// The first match wins: a phase other than Idle hides readiness, and a readiness problem hides a
// lost connection. Only the two Problem results carry a why.
Words words(const StatusInput& input) {
    using Look = StatusItem::Look;
    switch (input.phase) {
    case Phase::SettingUp: return {Look::Disconnected, tr("Setting up…"), {}};
    case Phase::ServiceStarting: return {Look::Connecting, tr("Starting the service…"), {}};
    case Phase::Starting:
    case Phase::WaitingForCore:
    case Phase::Resuming: return {Look::Connecting, tr("Connecting…"), {}};
    case Phase::Connected: return {Look::Connected, tr("Connected"), {}};
    case Phase::Stopping: return {Look::Connecting, tr("Disconnecting…"), {}};
    case Phase::Idle: break;
    }
    switch (input.readiness) {
    // As in the window: nothing is wrong before Set up, it is only still to do.
    case Readiness::Kind::NotSetUp: return {Look::Disconnected, tr("Not set up"), {}};
    case Readiness::Kind::OtherUser:
    case Readiness::Kind::ServiceStopped:
    case Readiness::Kind::OtherBuild:
    case Readiness::Kind::AsRoot:
    case Readiness::Kind::Unavailable: return {Look::Problem, tr("Not available"), first_sentence(input.sentence)};
    case Readiness::Kind::Unknown:
    case Readiness::Kind::Ready: break;
    }
    if (input.connection_lost) {
        return {Look::Problem, tr("Connection lost"), first_sentence(input.cause)};
    }
    return {Look::Disconnected, tr("Disconnected"), {}};
}

} // namespace

// Cuts at the first line break, then after the first full stop followed by a space, then strips
// trailing spaces and colons. "Exit 1.5 seen. Retry" gives "Exit 1.5 seen."; "Failed: \nmore"
// gives "Failed". Empty text stays empty.
std::string first_sentence(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    // A sentence ends at a full stop followed by a space, not at the dot of a number or a name.
    const std::size_t end = line.find(". ");
    if (end != std::string::npos) {
        line.resize(end + 1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ':')) {
        line.pop_back();
    }
    return line;
}

StatusItem status_item(const StatusInput& input) {
    const Words said = words(input);
    StatusItem item;
    item.look = said.look;
    item.icon = icon_of(said.look);
    item.state_line = said.state_line;
    item.tooltip = "Vantrel VPN: " + said.state_line + (said.why.empty() ? "" : " — " + said.why);
    // True from Starting through Stopping, so Disconnect is also the toggle while still
    // connecting.
    const bool session =
        input.phase != Phase::Idle && input.phase != Phase::SettingUp && input.phase != Phase::ServiceStarting;
    if (input.phase == Phase::ServiceStarting) {
        // Nothing runs to disconnect, and Connect comes once the service answers.
        item.toggle = StatusItem::Toggle::None;
    } else if (input.phase == Phase::Idle && input.readiness == Readiness::Kind::NotSetUp && !input.reconnecting) {
        item.toggle = StatusItem::Toggle::SetUp;
        item.toggle_enabled = true;
    } else if (session) {
        item.toggle = StatusItem::Toggle::Disconnect;
        item.toggle_enabled = input.disconnect_enabled;
    } else if (input.phase == Phase::Idle && input.reconnecting) {
        // Comes after the set-up test, which excludes reconnecting: a planned retry can be stopped
        // even when the helper is not set up.
        item.toggle = StatusItem::Toggle::StopReconnecting;
        item.toggle_enabled = true;
    } else {
        // Left for SettingUp, and for Idle with no retry and no set-up to offer; the caller
        // decides whether it works.
        item.toggle = StatusItem::Toggle::Connect;
        item.toggle_enabled = input.connect_enabled;
    }
    return item;
}

// Six fields joined by line breaks, with none after the last. A line break inside a field would
// shift those after it; first_sentence() keeps them out of the tooltip's cause.
std::string status_item_message(const StatusItem& item) {
    const char* toggle = "connect";
    switch (item.toggle) {
    case StatusItem::Toggle::Connect: break;
    case StatusItem::Toggle::Disconnect: toggle = "disconnect"; break;
    case StatusItem::Toggle::StopReconnecting: toggle = "stop-reconnecting"; break;
    case StatusItem::Toggle::SetUp: toggle = "set-up"; break;
    case StatusItem::Toggle::None: toggle = "none"; break;
    }
    return "state\n" + item.icon + "\n" + item.tooltip + "\n" + item.state_line + "\n" + toggle + "\n" +
           (item.toggle_enabled ? "1" : "0");
}

} // namespace vantrel::interface
