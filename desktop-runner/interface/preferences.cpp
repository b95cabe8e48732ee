/*
 * Keeps the user's choices in a GLib key file and the start at login in a separate desktop entry.
 * Loading parses the file and checks the known keys, so the caller gets a full set of values or an
 * error. Saving reads the old file first, lays the known keys over it and hands the text to the
 * same atomic write that the login entry uses. Nothing is cached between calls: the files on disk
 * are the only state.
 */
#include "preferences.hpp"

#include <cerrno>
#include <cstring>
#include <glib.h>
#include <glib/gstdio.h>

#include "base/translation.hpp"

namespace vantrel::interface {

namespace {

// These names are the file format: under a new name, a saved value would be read as absent and
// fall back to its default.
constexpr char GROUP[] = "preferences";
constexpr char CONNECT_AT_START[] = "connect-at-start";
constexpr char WHEN_QUITTING[] = "when-quitting-connected";
constexpr char TOLD_ABOUT_STATUS_AREA[] = "told-about-status-area";

// choice_name writes these words and read_choice compares them exactly, so "Ask" is refused.
constexpr char ASK[] = "ask";
constexpr char DISCONNECT[] = "disconnect";
constexpr char KEEP_CONNECTED[] = "keep-connected";

// Takes ownership: the error is freed here, so the caller must not touch its pointer afterwards.
std::string glib_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

const char* choice_name(Preferences::WhenQuittingConnected choice) {
    switch (choice) {
    case Preferences::WhenQuittingConnected::Ask: return ASK;
    case Preferences::WhenQuittingConnected::Disconnect: return DISCONNECT;
    case Preferences::WhenQuittingConnected::KeepConnected: return KEEP_CONNECTED;
    }
    return ASK;
}

// A key that is absent keeps its default; one that is present must say something we know.
Result<bool> read_bool(GKeyFile* file, const char* key, bool fallback) {
    if (!g_key_file_has_key(file, GROUP, key, nullptr)) {
        return fallback;
    }
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, GROUP, key, &error);
    // FALSE comes back both for a stored false and for a value that does not parse, so the error
    // decides, not the value.
    if (error != nullptr) {
        return fail(std::string(key) + ": " + glib_message(error));
    }
    return value != FALSE;
}

Result<Preferences::WhenQuittingConnected> read_choice(GKeyFile* file) {
    if (!g_key_file_has_key(file, GROUP, WHEN_QUITTING, nullptr)) {
        return Preferences::WhenQuittingConnected::Ask;
    }
    g_autofree gchar* value = g_key_file_get_string(file, GROUP, WHEN_QUITTING, nullptr);
    // A value GLib cannot decode comes back null and becomes empty text, which matches no choice
    // and ends in the error below.
    const std::string text = value != nullptr ? value : "";
    if (text == ASK) {
        return Preferences::WhenQuittingConnected::Ask;
    }
    if (text == DISCONNECT) {
        return Preferences::WhenQuittingConnected::Disconnect;
    }
    if (text == KEEP_CONNECTED) {
        return Preferences::WhenQuittingConnected::KeepConnected;
    }
    return fail(std::string(WHEN_QUITTING) + ": \"" + text + "\" is none of ask, disconnect, keep-connected");
}

Result<Preferences> read_preferences(GKeyFile* file) {
    Preferences preferences;
    preferences.connect_at_start = TRY(read_bool(file, CONNECT_AT_START, false));
    preferences.when_quitting_connected = TRY(read_choice(file));
    preferences.told_about_status_area = TRY(read_bool(file, TOLD_ABOUT_STATUS_AREA, false));
    return preferences;
}

Status make_parent(const std::string& path) {
    g_autofree gchar* directory = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(directory, 0700) != 0) {
        // Kept at once, as the string building and strerror below may change errno.
        const int error = errno;
        return fail(ErrorChain("cannot create " + std::string(directory), {std::strerror(error)}, error));
    }
    return {};
}

Status write_atomically(const std::string& path, const std::string& contents) {
    TRY(make_parent(path));
    // CONSISTENT asks that a crash leave either the old or the new contents, not a mix; mode 0600
    // lets only the owner read a newly created file.
    GError* error = nullptr;
    // g_file_set_contents writes a temporary file beside the target and renames it over it.
    if (!g_file_set_contents_full(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        return fail(ErrorChain("cannot write " + path, {glib_message(error)}));
    }
    return {};
}

// Quotes one argument of an Exec line as desktop entries require, and doubles the percent sign
// that would otherwise start a field code.
std::string exec_argument(const std::string& argument) {
    // A percent sign alone does not call for quotes: /opt/a%b becomes /opt/a%%b, while /opt/my app
    // becomes "/opt/my app". An empty argument becomes "" rather than vanishing from the line.
    const bool plain = !argument.empty() && argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
    std::string quoted;
    if (!plain) {
        quoted += '"';
    }
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (!plain) {
        quoted += '"';
    }
    return quoted;
}

} // namespace

std::string default_preferences_path() {
    g_autofree gchar* path = g_build_filename(g_get_user_config_dir(), "vantrel-vpn", "preferences.conf", nullptr);
    return path;
}

Result<Preferences> load_preferences(const std::string& path) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        // Only a missing file yields the defaults. Other failures, such as denied access, are
        // reported, so that existing settings are not silently taken for unset.
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            g_clear_error(&error);
            return Preferences{};
        }
        return fail(ErrorChain("cannot read the preferences in " + path, {glib_message(error)}));
    }
    auto preferences = read_preferences(file);
    if (!preferences) {
        return fail(std::move(preferences).error().context("the preferences in " + path + " are not valid"));
    }
    return preferences;
}

Status save_preferences(const std::string& path, const Preferences& preferences) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    // What a later version wrote stays; a file that cannot be parsed holds nothing to keep.
    (void)g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    // Only these three keys are set on the loaded key file, which is why its other entries
    // survive; starting from an empty one would drop them.
    g_key_file_set_boolean(file, GROUP, CONNECT_AT_START, preferences.connect_at_start);
    g_key_file_set_string(file, GROUP, WHEN_QUITTING, choice_name(preferences.when_quitting_connected));
    g_key_file_set_boolean(file, GROUP, TOLD_ABOUT_STATUS_AREA, preferences.told_about_status_area);
    gsize length = 0;
    g_autofree gchar* contents = g_key_file_to_data(file, &length, nullptr);
    return write_atomically(path, std::string(contents, length));
}

std::string default_autostart_path() {
    g_autofree gchar* path =
        g_build_filename(g_get_user_config_dir(), "autostart", "network.vantrel.vpn.desktop", nullptr);
    return path;
}

std::string autostart_entry(const std::string& command) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    constexpr char ENTRY[] = "Desktop Entry";
    g_key_file_set_string(file, ENTRY, "Type", "Application");
    g_key_file_set_string(file, ENTRY, "Name", "Vantrel VPN");
    // The entry is the user's own, written in their language.
    g_key_file_set_string(file, ENTRY, "Comment", tr("Keeps Vantrel VPN in the status area from login"));
    g_key_file_set_string(file, ENTRY, "Icon", "network.vantrel.vpn");
    // The command is quoted as one argument, so it must be a program path alone: "app --x" would
    // name a program with a space in it.
    const std::string exec = exec_argument(command) + " " + HIDDEN_ARGUMENT;
    // GKeyFile escapes backslashes on top of exec_argument: a $ in the path is \$ in exec and \\$
    // in the file, and a reader undoes both layers.
    g_key_file_set_string(file, ENTRY, "Exec", exec.c_str());
    g_key_file_set_boolean(file, ENTRY, "Terminal", FALSE);
    g_key_file_set_boolean(file, ENTRY, "NoDisplay", TRUE);
    g_key_file_set_boolean(file, ENTRY, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    g_autofree gchar* contents = g_key_file_to_data(file, &length, nullptr);
    return std::string(contents, length);
}

Status set_autostart(const std::string& path, const std::string& command, bool on) {
    if (on) {
        return write_atomically(path, autostart_entry(command));
    }
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        return fail(ErrorChain("cannot remove " + path, {std::strerror(error)}, error));
    }
    return {};
}

// A regular file at the path, or a link to one, counts as on; its contents are not read.
bool autostart_enabled(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR); }

} // namespace vantrel::interface
