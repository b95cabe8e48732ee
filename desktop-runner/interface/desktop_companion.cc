/*
 * Joins the Controller's session state to the desktop around the window: status item,
 * notifications, preferences, autostart, closing and quitting. State enters through changed(),
 * which feeds the notification watch, settles a connect or quit that was waiting, and normally
 * ends by sending the status item over a Flutter message channel. Events from the status area
 * return through tray_event and become controller calls or window actions. What cannot be done at
 * once is parked in connect_wanted_, quit_after_disconnect_ or show_pending_ until a later change,
 * tray event or timer settles it. Many callbacks hold a raw pointer to the object, so the
 * destructor unhooks the messenger, actions, timer and main window.
 */
#include "desktop_companion.hpp"

#include "base/translation.hpp"

#include <cstdlib>
#include <gio/gio.h>

namespace vantrel::interface {

namespace {

// The status item goes out on the first channel, words such as "toggle" come in on the second, and
// the third carries the request to show the window. The names must match those used at the other
// end.
constexpr char TRAY_CHANNEL[] = "vantrel/tray";
constexpr char TRAY_EVENTS_CHANNEL[] = "vantrel/tray/events";
constexpr char WINDOW_CHANNEL[] = "vantrel/window";
// How long a hidden start waits to hear whether a status area exists before it shows the window,
// so that an app started hidden where there is none is never out of reach.
constexpr guint HIDDEN_START_WAIT_MS = 3000;

// Positive values keep these apart from GTK's own response ids, which are negative: closing the
// dialog gives GTK_RESPONSE_DELETE_EVENT and so matches neither.
enum QuitResponse { KEEP_CONNECTED = 1, DISCONNECT = 2 };

// The phases in which quit() consults the quitting preference. In the others, Idle and Stopping
// among them, it quits without a question.
bool holds_session(Phase phase) {
    return phase == Phase::Connected || phase == Phase::WaitingForCore || phase == Phase::Resuming;
}

// Needs a null-terminated array; a null array counts as empty. The match is on the whole argument,
// and the first element is compared too.
bool has_argument(gchar** arguments, const char* wanted) {
    for (gchar** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
        if (g_strcmp0(*argument, wanted) == 0) {
            return true;
        }
    }
    return false;
}

// The command the autostart entry runs: the packaged launcher when that is this program, else
// this program itself, so that a build run from its tree starts itself.
std::string autostart_command() {
    // The kernel gives the resolved path of the running program here. If the link cannot be read
    // there is nothing to compare, and the bare launcher name is used.
    g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree gchar* launcher = g_find_program_in_path("vantrel");
    if (self == nullptr) {
        return "vantrel";
    }
    if (launcher != nullptr) {
        // The launcher found in PATH may be a symbolic link while the path from /proc is already
        // resolved, so both must be resolved before they are compared. Given a null buffer,
        // realpath allocates with malloc, hence free and not g_free.
        char* resolved = realpath(launcher, nullptr);
        const bool same = resolved != nullptr && g_strcmp0(resolved, self) == 0;
        free(resolved);
        if (same) {
            return "vantrel";
        }
    }
    return self;
}

// Puts the caption on the left, where it takes the spare width, and the control at the right edge.
// Naming the control as the mnemonic widget lets Alt with the underlined letter in the caption
// reach it.
GtkWidget* row(GtkWidget* box, const char* text, GtkWidget* control) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* caption = gtk_label_new_with_mnemonic(text);
    gtk_label_set_xalign(GTK_LABEL(caption), 0.0F);
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
    gtk_box_pack_start(GTK_BOX(line), caption, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(line), control, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), line, FALSE, FALSE, 0);
    return caption;
}

} // namespace

// Takes its own reference to the messenger, which the destructor gives back. The arguments are
// read here and not kept.
DesktopCompanion::DesktopCompanion(std::shared_ptr<Controller> controller, FlMessenger* messenger, gchar** arguments)
    : controller_(std::move(controller)),
      messenger_(FL_MESSENGER(g_object_ref(messenger))),
      preferences_path_(default_preferences_path()),
      autostart_path_(default_autostart_path()),
      start_hidden_(has_argument(arguments, HIDDEN_ARGUMENT)) {
    auto loaded = load_preferences(preferences_path_);
    if (loaded) {
        preferences_ = *loaded;
    } else {
        // The app works on with the defaults; the next change of a preference replaces the file.
        preferences_problem_ = loaded.error().report();
        g_warning("%s", preferences_problem_.c_str());
    }
    // Just a wish at this point, since nothing may be known about the helper yet. changed()
    // connects once the readiness turns out to be Ready and drops the wish on another definite
    // answer.
    connect_wanted_ = preferences_.connect_at_start;
    fl_messenger_set_message_handler(messenger_, TRAY_EVENTS_CHANNEL, tray_event, this, nullptr);

    GApplication* application = g_application_get_default();
    if (application != nullptr) {
        const GActionEntry actions[] = {
            {"reconnect",
             [](GSimpleAction*, GVariant*, gpointer self) { static_cast<DesktopCompanion*>(self)->connect_now(); },
             nullptr,
             nullptr,
             nullptr,
             {}},
            {"show-window",
             [](GSimpleAction*, GVariant*, gpointer self) { static_cast<DesktopCompanion*>(self)->show_window(); },
             nullptr,
             nullptr,
             nullptr,
             {}},
        };
        // The notifications reach these actions under the names "app.reconnect" and
        // "app.show-window". They carry a raw pointer to this object, so an action added here must
        // also be removed in the destructor.
        g_action_map_add_action_entries(G_ACTION_MAP(application), actions, G_N_ELEMENTS(actions), this);
    }
    if (connect_wanted_) {
        // Sooner than the next check would.
        controller_->refresh();
    }
}

// The message handler has to be cleared while messenger_ is still held, so the reference is
// released last. Destroying the question dialog emits no response, so its handler does not run and
// no quit follows from it.
DesktopCompanion::~DesktopCompanion() {
    g_clear_handle_id(&hidden_timer_, g_source_remove);
    fl_messenger_set_message_handler(messenger_, TRAY_EVENTS_CHANNEL, nullptr, nullptr, nullptr);
    GApplication* application = g_application_get_default();
    if (application != nullptr) {
        g_action_map_remove_action(G_ACTION_MAP(application), "reconnect");
        g_action_map_remove_action(G_ACTION_MAP(application), "show-window");
    }
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
    }
    g_clear_pointer(&question_, gtk_widget_destroy);
    g_clear_pointer(&preferences_window_, gtk_widget_destroy);
    g_clear_object(&messenger_);
}

// May be called again with another window: the handlers on the former one go first, or closing it
// would still come here. The pointer is kept without a reference.
void DesktopCompanion::attach_window(GtkWidget* window) {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
    }
    window_ = window;
    g_signal_connect(window_, "delete-event", G_CALLBACK(window_deleted), this);
}

// A mapped window can still lie behind others, so it must also be the active one to count as seen.
bool DesktopCompanion::window_focused() const {
    return window_ != nullptr && gtk_widget_get_mapped(window_) && gtk_window_is_active(GTK_WINDOW(window_));
}

// Finds transitions by comparing the phase with last_phase_ from the previous call, so it has to
// run after each change of the controller. The order matters: the watch is told first, then the
// flags and last_phase_ move on, then the waiting connect or quit is settled.
void DesktopCompanion::changed() {
    const SessionModel& model = controller_->model();
    const Screen screen = controller_->screen();
    const Phase phase = model.phase();
    // An attempt the back-off started is nobody's action in the window: its outcome is told as
    // the drop before it was.
    if (last_phase_ == Phase::Idle && phase != Phase::Idle && reconnect_was_planned_) {
        outside_action_ = true;
    }
    // Set after the test above, which needs the value from the previous call. For example, a drop
    // brings Idle with an attempt planned and sets this to true; the next call finds a phase other
    // than Idle, and the attempt counts as an outside action.
    reconnect_was_planned_ = model.reconnect_at().has_value();
    // An action begun outside the window counts as unseen even while the window has the focus.
    const bool seen_in_window = window_focused() && !outside_action_;
    auto notification =
        watch_.observe({phase, model.readiness().kind, screen.sentence, seen_in_window, model.loss_told()});
    if (notification) {
        send(*notification);
    }
    // Cleared after observe(), so that the outcome itself is still reported as one of an outside
    // action. While the phase merely stays Idle, as when a connect waits for the helper check, the
    // flag stands.
    if (phase == Phase::Connected || (phase == Phase::Idle && last_phase_ != Phase::Idle)) {
        outside_action_ = false;
    }
    last_phase_ = phase;

    if (connect_wanted_ && (phase != Phase::Idle || model.readiness().kind != Readiness::Kind::Unknown)) {
        // Dropped before connect() is called, so that a change reported during that call cannot
        // start a second connect.
        connect_wanted_ = false;
        if (phase == Phase::Idle && model.readiness().kind == Readiness::Kind::Ready) {
            controller_->connect();
            // The phase copied at the top may no longer hold after connect(), so the rest of this
            // pass is left out.
            return;
        }
    }

    if (quit_after_disconnect_) {
        // Idle means the disconnect is complete and the app can go. Stopping keeps the quit
        // waiting for a later change.
        if (phase == Phase::Idle) {
            quit_now();
            return;
        }
        if (phase != Phase::Stopping) {
            // The Core could not be stopped: the window says why, and the app stays.
            quit_after_disconnect_ = false;
            show_window();
        }
    }
    send_state();
}

// Builds the status item from the model, the screen and the watch, and sends it if it differs from
// the last one sent.
void DesktopCompanion::send_state() {
    const SessionModel& model = controller_->model();
    const Screen screen = controller_->screen();
    StatusInput input;
    input.phase = model.phase();
    input.readiness = model.readiness().kind;
    input.connection_lost = watch_.connection_lost();
    input.reconnecting = model.reconnect_at().has_value();
    input.cause = watch_.cause();
    input.sentence = screen.sentence;
    // Before the first look at the helper, Connect from the menu looks first and then connects.
    const bool action_works = screen.action_enabled;
    input.connect_enabled = (screen.action == Screen::Action::Connect && action_works) ||
                            (input.phase == Phase::Idle && input.readiness == Readiness::Kind::Unknown);
    // Cancel counts as well, so the menu can also end a connection that is still being made.
    input.disconnect_enabled =
        (screen.action == Screen::Action::Disconnect || screen.action == Screen::Action::Cancel) && action_works;
    const StatusItem item = status_item(input);
    if (sent_ == item) {
        return;
    }
    // Remembered just when the send was accepted; after a failure sent_ keeps its old value and
    // the next change tries again.
    if (fl_messenger_send(messenger_, TRAY_CHANNEL, status_item_message(item).c_str())) {
        sent_ = item;
    }
}

// Without a default GApplication the notification is dropped. One sent under an id already in use
// replaces the earlier one.
void DesktopCompanion::send(const Notification& notification) {
    GApplication* application = g_application_get_default();
    if (application == nullptr) {
        return;
    }
    g_autoptr(GNotification) message = g_notification_new(notification.title.c_str());
    g_notification_set_body(message, notification.body.c_str());
    g_autoptr(GIcon) icon = g_themed_icon_new("network.vantrel.vpn");
    g_notification_set_icon(message, icon);
    g_notification_set_default_action(message, "app.show-window");
    if (!notification.button.empty()) {
        // GNotification takes application actions only, which need this prefix: "reconnect"
        // becomes "app.reconnect", the action added in the constructor.
        const std::string action = "app." + notification.button_action;
        g_notification_add_button(message, notification.button.c_str(), action.c_str());
    }
    g_application_send_notification(application, notification.id.c_str(), message);
}

// Static because the messenger takes a plain function; data is the object given in the
// constructor. Words not listed here are ignored.
void DesktopCompanion::tray_event(FlMessenger*, const gchar*, const gchar* message, gpointer data) {
    auto* self = static_cast<DesktopCompanion*>(data);
    const std::string event = message;
    if (event == "present" || event == "absent") {
        self->tray_presence(event == "present");
    } else if (event == "toggle") {
        self->toggle();
    } else if (event == "show") {
        self->show_window();
    } else if (event == "quit") {
        self->quit();
    }
}

void DesktopCompanion::tray_presence(bool present) {
    tray_present_ = present;
    // Forgetting the last item forces the next send. Otherwise an unchanged item would be held
    // back from a status area that has just appeared.
    sent_.reset();
    send_state();
    if (present) {
        // The menu shows the helper's state even while no window looks at it.
        controller_->refresh();
    }
    if (show_pending_) {
        // Either answer settles a hidden start, so the timer is no longer needed. The window is
        // shown just when there is no status area to reach the app from.
        g_clear_handle_id(&hidden_timer_, g_source_remove);
        // Moved out and emptied before the call, so that neither the timer nor another presence
        // event can show the window a second time.
        auto show = std::move(show_pending_);
        show_pending_ = nullptr;
        if (!present) {
            show();
        }
    }
}

// Decides what becomes of the first showing. A normal start, or a known lack of a status area,
// shows at once; a known status area drops `show`, and the window stays hidden. With no word yet,
// `show` is parked for up to 3000 ms.
void DesktopCompanion::first_frame(std::function<void()> show) {
    if (!start_hidden_ || tray_present_ == false) {
        show();
        return;
    }
    if (tray_present_ == true) {
        return;
    }
    show_pending_ = std::move(show);
    hidden_timer_ = g_timeout_add(HIDDEN_START_WAIT_MS, hidden_start_expired, this);
}

gboolean DesktopCompanion::hidden_start_expired(gpointer data) {
    auto* self = static_cast<DesktopCompanion*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten here, or a later
    // g_clear_handle_id would try to remove a source that is gone.
    self->hidden_timer_ = 0;
    if (self->show_pending_) {
        auto show = std::move(self->show_pending_);
        self->show_pending_ = nullptr;
        show();
    }
    return G_SOURCE_REMOVE;
}

// Presenting follows in both cases, since a window that is already visible may be minimized or
// behind others.
void DesktopCompanion::show_window() {
    if (window_ == nullptr) {
        return;
    }
    // The window plugin shows a window that was never on show, as it does at a normal start.
    if (!gtk_widget_get_visible(window_)) {
        fl_messenger_send(messenger_, WINDOW_CHANNEL, "show");
    }
    gtk_window_present(GTK_WINDOW(window_));
}

// The menu's main entry, whose effect depends on the state. A planned attempt to connect again is
// tested before readiness, so the entry calls it off whatever the helper reports. In phases that
// no branch names, connect_now() returns without doing anything.
void DesktopCompanion::toggle() {
    const SessionModel& model = controller_->model();
    if (model.phase() == Phase::Connected || model.connecting()) {
        outside_action_ = true;
        controller_->disconnect();
    } else if (model.phase() == Phase::Idle && model.reconnect_at()) {
        controller_->cancel();
    } else if (model.phase() == Phase::Idle && model.readiness().kind == Readiness::Kind::NotSetUp) {
        // "Set up…": the window says what Set up asks for before the person asks for it.
        show_window();
    } else {
        connect_now();
    }
}

void DesktopCompanion::connect_now() {
    const SessionModel& model = controller_->model();
    if (model.phase() != Phase::Idle) {
        return;
    }
    // Set before the controller is called, so that changes reported during the call already count
    // as begun outside the window.
    outside_action_ = true;
    if (model.readiness().kind == Readiness::Kind::Ready) {
        controller_->connect();
    } else {
        // Not known to be ready: the wish is recorded and the helper looked at again, and
        // changed() then connects or drops the wish.
        connect_wanted_ = true;
        controller_->refresh();
    }
}

// Returning FALSE lets GTK go on and destroy the window, while TRUE keeps it, hidden. A status
// area not heard from yet is treated as absent, because a window hidden then might be out of
// reach.
gboolean DesktopCompanion::window_deleted(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopCompanion*>(data);
    if (self->tray_present_ != true) {
        return FALSE;
    }
    gtk_widget_hide(window);
    if (!self->preferences_.told_about_status_area) {
        // Noted and saved before the notice goes out, so that once the file is written later runs
        // do not repeat it.
        self->preferences_.told_about_status_area = true;
        self->save();
        self->send(stays_in_status_area_notification());
    }
    return TRUE;
}

void DesktopCompanion::quit() {
    if (!holds_session(controller_->model().phase())) {
        quit_now();
        return;
    }
    // Keeping the connection means quitting without a call to disconnect().
    switch (preferences_.when_quitting_connected) {
    case Preferences::WhenQuittingConnected::Ask: ask_before_quitting(); break;
    case Preferences::WhenQuittingConnected::Disconnect: disconnect_and_quit(); break;
    case Preferences::WhenQuittingConnected::KeepConnected: quit_now(); break;
    }
}

// Does not block: the dialog is shown and the answer arrives later in the response handler. A
// second request to quit while it is open raises the same dialog.
void DesktopCompanion::ask_before_quitting() {
    if (question_ != nullptr) {
        gtk_window_present(GTK_WINDOW(question_));
        return;
    }
    // A window hidden in the status area is not used as the parent; the dialog then stands on its
    // own.
    GtkWindow* parent = window_ != nullptr && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    question_ = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                       "%s", tr("The VPN is connected"));
    gtk_window_set_title(GTK_WINDOW(question_), tr("Quit Vantrel VPN"));
    // A message dialog names itself by its kind ("Question"); the title says which question.
    atk_object_set_name(gtk_widget_get_accessible(question_), tr("Quit Vantrel VPN"));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_), "%s",
                                             tr("Quitting can leave the VPN on, or disconnect it first."));
    // The theme's visible focus ring, as in the main window.
    gtk_style_context_add_class(gtk_widget_get_style_context(question_), "vantrel-dialog");
    gtk_dialog_add_button(GTK_DIALOG(question_), tr("_Keep the VPN on"), KEEP_CONNECTED);
    GtkWidget* disconnect = gtk_dialog_add_button(GTK_DIALOG(question_), tr("_Disconnect and quit"), DISCONNECT);
    gtk_dialog_set_default_response(GTK_DIALOG(question_), DISCONNECT);
    // What Enter does is what looks like the default, and where the focus starts.
    gtk_style_context_add_class(gtk_widget_get_style_context(disconnect), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    GtkWidget* remember = gtk_check_button_new_with_mnemonic(tr("_Remember my choice"));
    // Presenting the dialog shows the dialog itself but not a child packed into it by hand.
    gtk_widget_show(remember);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(question_))), remember, FALSE,
                     FALSE, 0);
    // The handler below is a plain function and cannot capture, so it finds the check box through
    // the dialog.
    g_object_set_data(G_OBJECT(question_), "remember", remember);
    g_signal_connect(question_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto* self = static_cast<DesktopCompanion*>(data);
                         auto* remember = GTK_TOGGLE_BUTTON(g_object_get_data(G_OBJECT(dialog), "remember"));
                         // Read before the dialog is destroyed, because the check box goes with
                         // it.
                         const bool remembered = gtk_toggle_button_get_active(remember) != FALSE;
                         self->question_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         // Closing the dialog or pressing Escape means not quitting, and a ticked
                         // check box is then disregarded.
                         if (response != KEEP_CONNECTED && response != DISCONNECT) {
                             return;
                         }
                         if (remembered) {
                             self->preferences_.when_quitting_connected =
                                 response == DISCONNECT ? Preferences::WhenQuittingConnected::Disconnect
                                                        : Preferences::WhenQuittingConnected::KeepConnected;
                             self->save();
                         }
                         if (response == DISCONNECT) {
                             self->disconnect_and_quit();
                         } else {
                             self->quit_now();
                         }
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(question_));
    // After the dialog is shown: on showing, it puts the focus on its first control itself.
    gtk_widget_grab_focus(disconnect);
}

void DesktopCompanion::disconnect_and_quit() {
    // Raised before the call, so that a change reported during disconnect() already finds it. The
    // test afterwards covers a session that is Idle when the call returns, for which no further
    // change need come.
    quit_after_disconnect_ = true;
    controller_->disconnect();
    if (controller_->model().phase() == Phase::Idle) {
        quit_now();
    }
}

// Quitting the application ends its main loop without a delete-event, so window_deleted() has no
// chance to turn the quit into hiding.
void DesktopCompanion::quit_now() {
    quit_after_disconnect_ = false;
    GApplication* application = g_application_get_default();
    if (application != nullptr) {
        g_application_quit(application);
    } else if (window_ != nullptr) {
        gtk_window_close(GTK_WINDOW(window_));
    }
}

// A successful save also clears the problem from loading, since the file has now been replaced.
// After a failure the new values still hold in memory for this run.
void DesktopCompanion::save() {
    Status saved = save_preferences(preferences_path_, preferences_);
    if (saved) {
        preferences_problem_.clear();
    } else {
        g_warning("%s", saved.error().report().c_str());
    }
}

// Makes a new button on each call, for the caller to place. The accessible name leaves out the
// mnemonic underscore and the dots.
GtkWidget* DesktopCompanion::preferences_button() {
    GtkWidget* button = gtk_button_new_with_mnemonic(tr("_Preferences…"));
    atk_object_set_name(gtk_widget_get_accessible(button), tr("Preferences"));
    g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](DesktopCompanion* self) { self->open_preferences(); }),
                             this);
    return button;
}

// Keeps at most one window open and builds it afresh from the current values each time. The change
// handlers are connected after those values are set, so merely opening it writes nothing.
void DesktopCompanion::open_preferences() {
    if (preferences_window_ != nullptr) {
        gtk_window_present(GTK_WINDOW(preferences_window_));
        return;
    }
    preferences_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(preferences_window_);
    gtk_window_set_title(window, tr("Vantrel VPN Preferences"));
    if (window_ != nullptr) {
        gtk_window_set_transient_for(window, GTK_WINDOW(window_));
        gtk_window_set_destroy_with_parent(window, TRUE);
    }
    gtk_window_set_resizable(window, FALSE);
    // The theme's visible focus ring, as in the main window.
    gtk_style_context_add_class(gtk_widget_get_style_context(preferences_window_), "vantrel-dialog");
    // Runs however the window goes, by Escape, its close button or along with its parent, so the
    // next opening builds a new one instead of presenting a dead pointer.
    g_signal_connect(preferences_window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<DesktopCompanion*>(data)->preferences_window_ = nullptr;
                     }),
                     this);
    // Escape closes it as it closes a dialog: where no window manager draws a close button, and
    // for whoever works by keyboard, it is the way out.
    g_signal_connect(preferences_window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                         // The mask leaves out lock keys, so Escape still works with Num Lock or
                         // Caps Lock on, while Shift+Escape is passed on.
                         const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
                         if (modifiers == 0 && event->keyval == GDK_KEY_Escape) {
                             gtk_window_close(GTK_WINDOW(widget));
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    g_object_set(box, "margin", 18, nullptr);
    gtk_container_add(GTK_CONTAINER(preferences_window_), box);

    GtkWidget* login = gtk_switch_new();
    atk_object_set_name(gtk_widget_get_accessible(login), tr("Start Vantrel VPN when I log in"));
    // Read from the autostart entry itself and not from preferences_, so a change made outside the
    // app shows here.
    gtk_switch_set_active(GTK_SWITCH(login), autostart_enabled(autostart_path_));
    row(box, tr("_Start Vantrel VPN when I log in"), login);

    GtkWidget* connect = gtk_switch_new();
    atk_object_set_name(gtk_widget_get_accessible(connect), tr("Connect when it starts"));
    gtk_switch_set_active(GTK_SWITCH(connect), preferences_.connect_at_start);
    row(box, tr("_Connect when it starts"), connect);

    GtkWidget* choice = gtk_combo_box_text_new();
    atk_object_set_name(gtk_widget_get_accessible(choice), tr("When I quit while connected"));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(choice), "ask", tr("Ask"));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(choice), "disconnect", tr("Disconnect and quit"));
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(choice), "keep", tr("Keep the VPN on"));
    // The enum value serves as the row number, so the rows must stand in the order of the
    // enumerators: 0 asks, 1 disconnects, 2 keeps the VPN on. The "changed" handler casts the row
    // number back in the same way.
    gtk_combo_box_set_active(GTK_COMBO_BOX(choice), static_cast<gint>(preferences_.when_quitting_connected));
    row(box, tr("_When I quit while connected"), choice);

    GtkWidget* problem = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(problem), TRUE);
    gtk_label_set_xalign(GTK_LABEL(problem), 0.0F);
    // A screen reader says the text itself; the description says what it is.
    atk_object_set_description(gtk_widget_get_accessible(problem), tr("Preferences problem"));
    gtk_box_pack_start(GTK_BOX(box), problem, FALSE, FALSE, 0);
    // The switch carries the label, so that its handler, which cannot capture, can show a failure
    // there.
    g_object_set_data(G_OBJECT(login), "problem", problem);

    g_signal_connect(login, "notify::active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                         auto* self = static_cast<DesktopCompanion*>(data);
                         const bool on = gtk_switch_get_active(GTK_SWITCH(object)) != FALSE;
                         // Takes effect at once and is not part of preferences_, so save() is not
                         // called here.
                         Status done = set_autostart(self->autostart_path_, autostart_command(), on);
                         auto* problem = GTK_LABEL(g_object_get_data(object, "problem"));
                         gtk_label_set_text(problem, done ? "" : done.error().report().c_str());
                         gtk_widget_set_visible(GTK_WIDGET(problem), !done);
                         if (!done) {
                             // The switch shows what is so, not what was asked.
                             g_signal_handlers_block_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                             // With the handlers blocked, setting the switch back does not count
                             // as another request to change the autostart entry.
                             gtk_switch_set_active(GTK_SWITCH(object), autostart_enabled(self->autostart_path_));
                             g_signal_handlers_unblock_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                               data);
                         }
                     }),
                     this);
    g_signal_connect(connect, "notify::active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                         auto* self = static_cast<DesktopCompanion*>(data);
                         self->preferences_.connect_at_start = gtk_switch_get_active(GTK_SWITCH(object)) != FALSE;
                         self->save();
                     }),
                     this);
    g_signal_connect(choice, "changed", G_CALLBACK(+[](GtkComboBox* combo, gpointer data) {
                         auto* self = static_cast<DesktopCompanion*>(data);
                         const gint active = gtk_combo_box_get_active(combo);
                         // GTK gives -1 when no row is active; the range check keeps that from
                         // being cast to a preference.
                         if (active >= 0 && active <= 2) {
                             self->preferences_.when_quitting_connected =
                                 static_cast<Preferences::WhenQuittingConnected>(active);
                             self->save();
                         }
                     }),
                     this);
    gtk_widget_show_all(preferences_window_);
    // Has to come after gtk_widget_show_all, which would show the empty label again.
    if (preferences_problem_.empty()) {
        gtk_widget_hide(problem);
    } else {
        const std::string text = trf("Your preferences could not be read, so the defaults are shown; a change here "
                                     "writes them anew. {problem}",
                                     {{"problem", preferences_problem_}});
        gtk_label_set_text(GTK_LABEL(problem), text.c_str());
    }
    gtk_window_present(window);
}

} // namespace vantrel::interface
