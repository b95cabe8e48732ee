#pragma once

#include <string>

#include "base/result.hpp"

namespace vantrel::interface {

// What the user chose in the preferences view and in the questions the app asked once. Whether
// the app starts at login is not kept here: the autostart entry itself says so, and a user who
// deletes it by hand has turned it off.
struct Preferences {
    enum class WhenQuittingConnected { Ask, Disconnect, KeepConnected };

    bool connect_at_start = false;
    WhenQuittingConnected when_quitting_connected = WhenQuittingConnected::Ask;
    // The notice that a closed window leaves the VPN in the status area was shown.
    bool told_about_status_area = false;

    bool operator==(const Preferences&) const = default;
};

// "$XDG_CONFIG_HOME/vantrel-vpn/preferences.conf".
std::string default_preferences_path();

// A missing file gives the defaults; a file that cannot be read or parsed, or a value that means
// nothing, is an error naming the file and the key.
Result<Preferences> load_preferences(const std::string& path);

// Writes the preferences atomically (a new file renamed over the old), creating the directory
// with mode 0700. Keys and groups of other versions in a readable file are kept.
Status save_preferences(const std::string& path, const Preferences& preferences);

// The login's autostart entry, "$XDG_CONFIG_HOME/autostart/network.vantrel.vpn.desktop".
std::string default_autostart_path();

// The desktop entry that starts `command` hidden in the status area at login.
std::string autostart_entry(const std::string& command);

// On: writes the entry atomically (its directory created as needed). Off: removes it; an entry
// that is already gone is not an error.
Status set_autostart(const std::string& path, const std::string& command, bool on);
bool autostart_enabled(const std::string& path);

// The argument the autostart entry starts the app with.
inline constexpr char HIDDEN_ARGUMENT[] = "--hidden";

} // namespace vantrel::interface
