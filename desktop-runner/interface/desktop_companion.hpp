#pragma once

#include <flutter_linux/flutter_linux.h>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>

#include "controller.hpp"
#include "notifications.hpp"
#include "preferences.hpp"
#include "status_item.hpp"

namespace vantrel::interface {

// What the app does beyond its window: the status-area indicator (through the tray plugin),
// desktop notifications, hiding the closed window while a status area keeps the app, the
// question before quitting a connected VPN, the preferences view, and a start at login that
// stays hidden and may connect.
class DesktopCompanion {
public:
    DesktopCompanion(std::shared_ptr<Controller> controller, FlMessenger* messenger, gchar** arguments);
    ~DesktopCompanion();
    DesktopCompanion(const DesktopCompanion&) = delete;
    DesktopCompanion& operator=(const DesktopCompanion&) = delete;

    // The window the interface is drawn in, once it has one.
    void attach_window(GtkWidget* window);
    // After every change of the controller's screen.
    void changed();
    // The first frame is drawn: `show` shows the window unless the app started hidden in a
    // status area.
    void first_frame(std::function<void()> show);
    // Ctrl+Q or Quit: asks first when that would leave a connected VPN behind.
    void quit();
    // Whether the app started hidden in the status area (a start at login).
    bool starts_hidden() const { return start_hidden_; }
    // The button that opens the preferences view.
    GtkWidget* preferences_button();

private:
    static void tray_event(FlMessenger*, const gchar*, const gchar* message, gpointer self);
    static gboolean window_deleted(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean hidden_start_expired(gpointer self);

    void tray_presence(bool present);
    void send_state();
    void send(const Notification& notification);
    void show_window();
    // The menu's one entry: Disconnect, Stop reconnecting or Connect, as the state has it.
    void toggle();
    // Connect from outside the window (a notification's button), at once even while the
    // back-off waits.
    void connect_now();
    void ask_before_quitting();
    void quit_now();
    void disconnect_and_quit();
    void save();
    void open_preferences();
    bool window_focused() const;

    std::shared_ptr<Controller> controller_;
    FlMessenger* messenger_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* question_ = nullptr;
    GtkWidget* preferences_window_ = nullptr;
    std::string preferences_path_;
    std::string autostart_path_;
    Preferences preferences_;
    // Why the preferences file could not be read, shown in the preferences view; empty when it was.
    std::string preferences_problem_;
    ConnectionWatch watch_;
    std::optional<StatusItem> sent_;
    // Whether a status area is known to exist; nothing is said until the plugin reports.
    std::optional<bool> tray_present_;
    bool start_hidden_ = false;
    std::function<void()> show_pending_;
    guint hidden_timer_ = 0;
    // Connect once the helper is known to be ready: at start when asked to, or from the menu
    // before the first look at the helper.
    bool connect_wanted_ = false;
    bool quit_after_disconnect_ = false;
    // A Connect asked for from the status area or a notification, not from the window: what it
    // brings is told even while the window has the focus.
    bool outside_action_ = false;
    Phase last_phase_ = Phase::Idle;
    // Whether the last look found an attempt to connect again planned by the back-off.
    bool reconnect_was_planned_ = false;
};

} // namespace vantrel::interface
