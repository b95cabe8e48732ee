#pragma once

#include <string>

#include "screen.hpp"

namespace vantrel::interface {

// What the status-area indicator shows for the window's state: its icon, the words a pointer or
// a screen reader gets for it, and its menu's state line and Connect/Disconnect entry.
struct StatusItem {
    enum class Look { Disconnected, Connecting, Connected, Problem };
    // Stop reconnecting takes Connect's place while the next attempt to connect again waits;
    // "Set up…" shows the window, where Set up asks for the permission; None hides the entry
    // while there is nothing to do but wait.
    enum class Toggle { Connect, Disconnect, StopReconnecting, SetUp, None };

    Look look = Look::Disconnected;
    std::string icon;
    // One line: "Vantrel VPN: Connected".
    std::string tooltip;
    // The menu's first, insensitive line: "Connected".
    std::string state_line;
    Toggle toggle = Toggle::Connect;
    bool toggle_enabled = false;

    bool operator==(const StatusItem&) const = default;
};

struct StatusInput {
    Phase phase = Phase::Idle;
    Readiness::Kind readiness = Readiness::Kind::Unknown;
    // The last session ended without a Disconnect; `cause` says why in one sentence.
    bool connection_lost = false;
    std::string cause;
    bool connect_enabled = false;
    bool disconnect_enabled = false;
    // An attempt to connect again is set, by the back-off after a drop.
    bool reconnecting = false;
    // The window's sentence, which names the cause when the helper is not available.
    std::string sentence = {};
};

StatusItem status_item(const StatusInput& input);

// The message the interface sends the tray plugin on its channel: "state", then one field a
// line: icon, tooltip, state line, "connect", "disconnect", "stop-reconnecting", "set-up" or
// "none", and 1 or 0 for whether that works.
std::string status_item_message(const StatusItem& item);

// The first sentence of a notice, on one line: what a notification or a tooltip has room for.
std::string first_sentence(const std::string& text);

} // namespace vantrel::interface
