#include "interface.h"

#include <memory>
#include <optional>

#include "channels.h"
#include "controller.hpp"
#include "desktop_companion.hpp"
#include "theme.hpp"
#include "base/translation.hpp"
#include "trace/runner_trace.h"

// The window's widgets, drawn from the controller's Screen whenever it changes.

namespace {

using vantrel::tr;
using vantrel::trf;
using vantrel::interface::Controller;
using vantrel::interface::DesktopCompanion;
using vantrel::interface::Screen;

constexpr char kWindowChannel[] = VANTREL_WINDOW_CHANNEL;
constexpr char kLifecycleChannel[] = VANTREL_LIFECYCLE_CHANNEL;

// The narrowest a wrapped text of the body font gets, in characters.
constexpr int kLabelChars = 64;
// The most the open Details take of the window's height, in pixels: what the window has to
// spare at its 680 by 580, about five lines of text.
constexpr int kDetailsHeight = 90;

struct Interface {
    std::shared_ptr<Controller> controller;
    std::unique_ptr<DesktopCompanion> companion;
    FlMessenger* messenger = nullptr;
    GtkWidget* page = nullptr;
    // The product's name, which the window title begins with.
    std::string product;
    GtkWidget* icon = nullptr;
    GtkWidget* state = nullptr;
    GtkWidget* sentence = nullptr;
    GtkWidget* command_row = nullptr;
    GtkWidget* command = nullptr;
    GtkWidget* set_up = nullptr;
    GtkWidget* connect = nullptr;
    GtkWidget* disconnect = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWidget* expander = nullptr;
    GtkWidget* details = nullptr;
    // The arguments of the first start, for Details; empty when there were none.
    std::string started_with;
    guint rest_source = 0;
    // The state's icon is looked up in the icon theme only once the first frame is out: the
    // theme's index and the loader of its drawings are a good part of a first frame's time.
    bool icons_ready = false;
    GtkWidget* log_status = nullptr;
    // The pane's lines, kept from the start; the view that shows them comes after the first frame.
    GtkTextBuffer* log_buffer = nullptr;
    GtkWidget* log_view = nullptr;
    // The pane keeps to its last line until the person scrolls up, and again once they scroll
    // back down to it.
    bool log_follow = true;
    // The pane is being scrolled by the interface, not by the person.
    bool log_scrolling = false;
    // Why the log could not be saved the last time, or empty.
    std::string save_error;
    // The pane begins with a mark because it has let go of older lines.
    bool log_trimmed = false;
    GtkWidget* window = nullptr;
    // The state word now in the title; empty until the first one is drawn.
    std::string title_state;
    // The person moved the focus (by key or pointer); until then it follows the main action.
    bool focus_chosen = false;
    // The focus is being moved by the interface, not by the person.
    bool moving_focus = false;
    // Where the interface put the focus when the control that held it went away: a stand-in
    // that gives way to the next main action unless the person moves the focus on.
    GtkWidget* focus_stand_in = nullptr;
    // A control has held the focus, so a window without one has lost it.
    bool focus_held = false;
    // The window's body, whose first control below the heading takes a focus that was lost, and
    // into which the rest of the view goes once the first frame is out.
    GtkWidget* content = nullptr;
    GtkWidget* heading = nullptr;
    // Both flags start false, so the controller is not told that anyone is watching until the
    // first map event.
    bool mapped = false;
    bool iconified = false;
    // The pending delay before the window is asked for, or 0 when none is running.
    guint show_source = 0;

    // Only with the runner's trace (VANTREL_RUNNER_TRACE): when a new state line reaches the
    // screen, after what, so that a benchmark can tell how long the window takes to answer.
    bool tracing = false;
    struct Unpainted {
        std::string title;
        const char* cause = nullptr;
        std::int64_t cause_at = 0;
        std::int64_t changed_at = 0;
    };
    std::optional<Unpainted> unpainted;
    // Held, since the window may give its clock up before the interface goes.
    GdkFrameClock* frame_clock = nullptr;
    gulong after_paint = 0;
    // A person's action is being carried out, since this time.
    bool acting = false;
    std::int64_t acting_at = 0;
};

gboolean build_rest(gpointer data);

void name(GtkWidget* widget, const char* accessible_name) {
    atk_object_set_name(gtk_widget_get_accessible(widget), accessible_name);
}

void describe(GtkWidget* widget, const char* role) {
    atk_object_set_description(gtk_widget_get_accessible(widget), role);
}

// A label's accessible name stays its visible text, which is what a screen reader should say; the
// description says what the text is ("State", "Details").
GtkWidget* label(const char* style_class, const char* role, int chars = kLabelChars) {
    GtkWidget* widget = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    // A wrapped label asks for the height it needs at its narrowest; at this width long
    // explanations still fit the window's 680 by 580 instead of growing it.
    gtk_label_set_width_chars(GTK_LABEL(widget), chars);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
    gtk_widget_set_can_focus(widget, FALSE);
    if (style_class != nullptr) {
        gtk_style_context_add_class(gtk_widget_get_style_context(widget), style_class);
    }
    if (role != nullptr) {
        describe(widget, role);
    }
    return widget;
}

// The accessible name is set apart from the label so that it stays the same whatever the
// mnemonic underlines.
GtkWidget* button(const char* mnemonic, const char* accessible_name) {
    GtkWidget* widget = gtk_button_new_with_mnemonic(mnemonic);
    name(widget, accessible_name);
    return widget;
}

// GTK 3 has no call for it, but ATK's AtkObject carries an "announcement" signal that the
// accessibility bridge sends as the AT-SPI event object:announcement, which screen readers speak
// whatever has the focus.
void announce(GtkWidget* widget, const std::string& text) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (g_signal_lookup("announcement", G_OBJECT_TYPE(accessible)) != 0) {
        g_signal_emit_by_name(accessible, "announcement", text.c_str());
    }
}

// A label that keeps to one line, cut short with an ellipsis; its whole text is its tooltip.
void one_line(GtkWidget* widget) {
    gtk_label_set_line_wrap(GTK_LABEL(widget), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    // The tooltip follows the text through this signal, so one_line has to be called before the
    // text is set; a text set earlier would have no tooltip until its next change.
    g_signal_connect(widget, "notify::label", G_CALLBACK(+[](GtkLabel* label, GParamSpec*, gpointer) {
                         gtk_widget_set_tooltip_text(GTK_WIDGET(label), gtk_label_get_text(label));
                     }),
                     nullptr);
}

// An empty label is hidden, so it leaves no gap between its neighbours in the box.
void set_text(GtkWidget* widget, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    gtk_widget_set_visible(widget, !text.empty());
}

GtkWidget* action_button(Interface* self, Screen::Action action) {
    switch (action) {
    case Screen::Action::SetUp: return self->set_up;
    case Screen::Action::Connect: return self->connect;
    case Screen::Action::Disconnect: return self->disconnect;
    case Screen::Action::Cancel: return self->cancel;
    case Screen::Action::None: break;
    }
    return nullptr;
}

// The focus follows the main action until the person moves it; it also goes to the main action
// when the control that held it went away or stopped working (Connect gives way to Disconnect).
// Without a main action it goes to the first control when the state changes, unless the person
// has chosen where it is, and always when the control that held it went away: a keyboard must
// never be left with nothing to act on.
void follow_main_action(Interface* self, Screen::Action action, bool state_changed) {
    if (self->window == nullptr) {
        return;
    }
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(self->window));
    const bool focus_usable = focus != nullptr && gtk_widget_is_sensitive(focus) && gtk_widget_is_visible(focus);
    const bool focus_kept = self->focus_chosen && focus_usable && focus != self->focus_stand_in;
    GtkWidget* target = action_button(self, action);
    self->moving_focus = true;
    if (target != nullptr && gtk_widget_is_sensitive(target) && gtk_widget_is_visible(target)) {
        if (focus != target && !focus_kept) {
            gtk_widget_grab_focus(target);
            self->focus_stand_in = nullptr;
        }
    } else if (self->focus_held && !focus_usable) {
        // The first control of the body in reading order; Preferences in the heading is the last
        // stop of the Tab walk, so it takes the focus only when nothing else can.
        gtk_window_set_focus(GTK_WINDOW(self->window), nullptr);
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(self->content));
        bool placed = false;
        for (GList* each = children; each != nullptr && !placed; each = each->next) {
            placed = each->data != self->heading &&
                     gtk_widget_child_focus(GTK_WIDGET(each->data), GTK_DIR_TAB_FORWARD) != FALSE;
        }
        if (!placed) {
            gtk_widget_child_focus(self->page, GTK_DIR_TAB_FORWARD);
        }
        self->focus_stand_in = gtk_window_get_focus(GTK_WINDOW(self->window));
    } else if (!self->focus_chosen && state_changed) {
        gtk_window_set_focus(GTK_WINDOW(self->window), nullptr);
        gtk_widget_child_focus(self->page, GTK_DIR_TAB_FORWARD);
    }
    self->moving_focus = false;
}

void state_painted(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (!self->unpainted) {
        return;
    }
    const Interface::Unpainted& state = *self->unpainted;
    g_autofree gchar* title = runner_trace_quote(state.title.c_str());
    runner_trace("state-on-screen %s cause=%s cause-t=%" G_GINT64_FORMAT " changed-t=%" G_GINT64_FORMAT
                 " painted-t=%" G_GINT64_FORMAT,
                 title, state.cause != nullptr ? state.cause : "none", state.cause_at, state.changed_at,
                 g_get_monotonic_time());
    self->unpainted.reset();
}

void forget_frame_clock(Interface* self) {
    if (self->frame_clock != nullptr) {
        g_signal_handler_disconnect(self->frame_clock, self->after_paint);
        g_clear_object(&self->frame_clock);
        self->after_paint = 0;
    }
}

// For the trace: the new state and what brought it, told once it has been painted.
void trace_state_change(Interface* self, const std::string& title) {
    const Controller::Cause& cause = self->controller->cause();
    Interface::Unpainted state{title, cause.what, cause.at, g_get_monotonic_time()};
    if (state.cause == nullptr && self->acting) {
        state.cause = "action";
        state.cause_at = self->acting_at;
    }
    self->unpainted = state;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(self->window);
    if (clock != self->frame_clock) {
        forget_frame_clock(self);
        if (clock != nullptr) {
            self->frame_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
            self->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(state_painted), self);
        }
    }
}

// What the person asked for, carried out: for the trace, the change it brings answers it.
template <class Act>
void act(Interface* self, Act&& action) {
    self->acting = true;
    self->acting_at = g_get_monotonic_time();
    action();
    self->acting = false;
}

// The title carries the state, so that a window list, a task switcher and a screen reader's
// window title all tell it; a change of state is announced.
void show_state(Interface* self, const Screen& screen) {
    if (self->window == nullptr || screen.title == self->title_state) {
        return;
    }
    const bool first = self->title_state.empty();
    self->title_state = screen.title;
    if (self->tracing) {
        trace_state_change(self, screen.title);
    }
    const std::string title = self->product + " — " + screen.title;
    // A header bar shows the window's title, and GTK keeps the two the same.
    GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(self->window));
    if (GTK_IS_HEADER_BAR(titlebar)) {
        gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar), title.c_str());
    } else {
        gtk_window_set_title(GTK_WINDOW(self->window), title.c_str());
    }
    if (!first) {
        announce(self->state, screen.title);
    }
}

const char* kind_class(Screen::Kind kind) {
    switch (kind) {
    case Screen::Kind::Connected: return "vantrel-connected";
    case Screen::Kind::Connecting: return "vantrel-connecting";
    case Screen::Kind::Problem: return "vantrel-problem";
    case Screen::Kind::Disconnected: break;
    }
    return "vantrel-disconnected";
}

const char* kind_icon(Screen::Kind kind) {
    switch (kind) {
    case Screen::Kind::Connected: return "network-vpn-symbolic";
    case Screen::Kind::Connecting: return "network-vpn-acquiring-symbolic";
    case Screen::Kind::Problem: return "dialog-warning-symbolic";
    case Screen::Kind::Disconnected: break;
    }
    return "network-vpn-disconnected-symbolic";
}

// Colour and icon say what the state means: connected, on the way, off, or a problem.
void show_kind(Interface* self, Screen::Kind kind) {
    for (GtkWidget* widget : {self->state, self->icon}) {
        GtkStyleContext* style = gtk_widget_get_style_context(widget);
        for (Screen::Kind each :
             {Screen::Kind::Disconnected, Screen::Kind::Connecting, Screen::Kind::Connected, Screen::Kind::Problem}) {
            if (each == kind) {
                gtk_style_context_add_class(style, kind_class(each));
            } else {
                gtk_style_context_remove_class(style, kind_class(each));
            }
        }
    }
    if (self->icons_ready) {
        gtk_image_set_from_icon_name(GTK_IMAGE(self->icon), kind_icon(kind), GTK_ICON_SIZE_DND);
    }
}

// The line under the log pane speaks as the main view does; the reason the program gave, with
// its paths and error text, is the line's tooltip.
void show_log_status(Interface* self) {
    if (self->log_status == nullptr) {
        return;
    }
    const std::string& log_error = self->controller->log_error();
    std::string text;
    std::string reason;
    if (!self->save_error.empty()) {
        text = tr("The log could not be saved there. Try another folder or name.");
        reason = self->save_error;
    } else if (!log_error.empty()) {
        text = tr("The helper log cannot be shown right now.");
        reason = log_error;
    }
    set_text(self->log_status, text);
    // After the text: a one-line label's tooltip follows its text until then.
    const std::string tooltip = reason.empty() ? "" : text + "\n" + trf("Why: {reason}", {{"reason", reason}});
    gtk_widget_set_tooltip_text(self->log_status, tooltip.empty() ? nullptr : tooltip.c_str());
}

void draw(Interface* self) {
    const Screen screen = self->controller->screen();
    gtk_label_set_text(GTK_LABEL(self->state), screen.state.c_str());
    show_kind(self, screen.kind);
    set_text(self->sentence, screen.sentence);
    gtk_label_set_text(GTK_LABEL(self->command), screen.command.c_str());
    gtk_widget_set_visible(self->command_row, !screen.command.empty());
    std::string details = screen.details;
    if (!self->started_with.empty()) {
        details += (details.empty() ? "" : "\n") + self->started_with;
    }
    if (self->details != nullptr) {
        gtk_label_set_text(GTK_LABEL(self->details), details.c_str());
        gtk_widget_set_visible(self->expander, !details.empty());
    }
    GtkWidget* shown = action_button(self, screen.action);
    for (GtkWidget* button : {self->set_up, self->connect, self->disconnect, self->cancel}) {
        gtk_widget_set_visible(button, button == shown);
    }
    if (shown != nullptr) {
        gtk_widget_set_sensitive(shown, screen.action_enabled);
        // A button that cannot act says why, to the pointer and to a screen reader.
        gtk_widget_set_tooltip_text(shown, screen.action_hint.empty() ? nullptr : screen.action_hint.c_str());
        describe(shown, screen.action_hint.c_str());
        GtkStyleContext* style = gtk_widget_get_style_context(shown);
        if (screen.action == Screen::Action::SetUp || screen.action == Screen::Action::Connect) {
            gtk_style_context_add_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
        }
    }
    follow_main_action(self, screen.action_enabled ? screen.action : Screen::Action::None,
                       screen.title != self->title_state);
    show_state(self, screen);
    show_log_status(self);
}

void scroll_log_to_end(Interface* self) {
    if (self->log_view == nullptr) {
        return;
    }
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->log_view));
    self->log_scrolling = true;
    gtk_adjustment_set_value(adjustment,
                             gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
    self->log_scrolling = false;
}

// Only the person's scrolling decides whether the pane follows: the end is where they left it.
void log_scrolled(GtkAdjustment* adjustment, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (self->log_scrolling) {
        return;
    }
    self->log_follow = gtk_adjustment_get_value(adjustment) >=
                       gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) - 2.0;
}

// The pane grew (new lines, once laid out) or its size changed.
void log_resized(GtkAdjustment*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (self->log_follow) {
        scroll_log_to_end(self);
    }
}

// When the app received the line: the helper's own lines carry no time.
std::string received_at() {
    g_autoptr(GDateTime) now = g_date_time_new_now_local();
    g_autofree gchar* text = g_date_time_format(now, "%H:%M:%S");
    return text != nullptr ? text : "";
}

void append_log(Interface* self, const std::vector<std::string>& lines) {
    GtkTextBuffer* buffer = self->log_buffer;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    const std::string stamp = received_at() + "  ";
    for (const auto& line : lines) {
        gtk_text_buffer_insert(buffer, &end, stamp.c_str(), static_cast<gint>(stamp.size()));
        gtk_text_buffer_insert(buffer, &end, line.c_str(), static_cast<gint>(line.size()));
        gtk_text_buffer_insert(buffer, &end, "\n", 1);
    }
    // The pane keeps what the controller keeps; older lines go from the top, below a first line
    // that says so.
    const gint kept = static_cast<gint>(self->controller->log_lines().size());
    const gint marks = self->log_trimmed ? 1 : 0;
    const gint extra = gtk_text_buffer_get_line_count(buffer) - 1 - marks - kept;
    if (extra > 0) {
        if (!self->log_trimmed) {
            GtkTextIter start;
            gtk_text_buffer_get_start_iter(buffer, &start);
            gtk_text_buffer_insert(buffer, &start,
                                   (std::string(tr("— older lines are no longer shown here —")) + "\n").c_str(), -1);
            self->log_trimmed = true;
        }
        GtkTextIter from;
        GtkTextIter to;
        gtk_text_buffer_get_iter_at_line(buffer, &from, 1);
        gtk_text_buffer_get_iter_at_line(buffer, &to, 1 + extra);
        gtk_text_buffer_delete(buffer, &from, &to);
    }
    if (self->log_follow) {
        scroll_log_to_end(self);
    }
}

void copy_text(GtkWidget* widget, const std::string& text) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

// A copy is confirmed on the button that made it, for a moment, and to a screen reader; the
// button's accessible name stays what it was.
constexpr guint kCopiedMs = 1500;

void confirm_copy(GtkWidget* button) {
    auto* restore = static_cast<gchar*>(g_object_get_data(G_OBJECT(button), "vantrel-label"));
    if (restore == nullptr) {
        g_object_set_data_full(G_OBJECT(button), "vantrel-label", g_strdup(gtk_button_get_label(GTK_BUTTON(button))),
                               g_free);
    }
    gtk_button_set_label(GTK_BUTTON(button), tr("Copied"));
    announce(button, tr("Copied"));
    guint timer = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), "vantrel-copied-timer"));
    g_clear_handle_id(&timer, g_source_remove);
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCopiedMs,
        [](gpointer data) -> gboolean {
            auto* widget = static_cast<GtkWidget*>(data);
            g_object_set_data(G_OBJECT(widget), "vantrel-copied-timer", nullptr);
            const auto* label = static_cast<const gchar*>(g_object_get_data(G_OBJECT(widget), "vantrel-label"));
            if (label != nullptr) {
                gtk_button_set_label(GTK_BUTTON(widget), label);
            }
            return G_SOURCE_REMOVE;
        },
        g_object_ref(button), g_object_unref);
    g_object_set_data(G_OBJECT(button), "vantrel-copied-timer", GUINT_TO_POINTER(timer));
}

std::string whole_log(Interface* self) {
    GtkTextBuffer* buffer = self->log_buffer;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}

// The log as the pane holds it goes to a file the person picks; the write runs off the main loop.
Interface* interface_of(gpointer page) {
    return static_cast<Interface*>(g_object_get_data(G_OBJECT(page), "vantrel-interface"));
}

void log_saved(GObject* source, GAsyncResult* result, gpointer page) {
    GError* error = nullptr;
    g_file_replace_contents_finish(G_FILE(source), result, nullptr, &error);
    if (Interface* self = interface_of(page)) {
        self->save_error = error != nullptr ? error->message : "";
        draw(self);
    }
    g_clear_error(&error);
    g_object_unref(page);
}

// The page is held while the chooser and the write are out, so that a window closed meanwhile
// leaves nothing dangling.
void save_chosen(GtkNativeDialog* dialog, gint response, gpointer page) {
    Interface* self = interface_of(page);
    if (response == GTK_RESPONSE_ACCEPT && self != nullptr) {
        g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        const std::string text = whole_log(self);
        g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
        // Written off the main loop.
        g_file_replace_contents_bytes_async(file, bytes, nullptr, FALSE, G_FILE_CREATE_REPLACE_DESTINATION, nullptr,
                                            log_saved, g_object_ref(page));
    }
    g_object_unref(dialog);
    g_object_unref(page);
}

// The log as the pane holds it goes to a file the person picks.
void save_log(Interface* self) {
    GtkWindow* parent = self->window != nullptr ? GTK_WINDOW(self->window) : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(tr("Save Log"), parent, GTK_FILE_CHOOSER_ACTION_SAVE, tr("_Save"), tr("_Cancel"));
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "vantrel-log.txt");
    g_signal_connect(chooser, "response", G_CALLBACK(save_chosen), g_object_ref(self->page));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Ctrl+C with nothing selected copies the whole log.
void log_copy(GtkTextView* view, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (!gtk_text_buffer_get_has_selection(gtk_text_view_get_buffer(view))) {
        copy_text(GTK_WIDGET(view), whole_log(self));
        // This handler runs before the text view's own one. Stopping the signal keeps that one
        // from acting after the whole log is on the clipboard; with a selection the signal goes on
        // and the view copies it as usual.
        g_signal_stop_emission_by_name(view, "copy-clipboard");
    }
}

// Must follow every change to mapped or iconified, since the controller learns of either only
// through this call.
void update_watching(Interface* self) { self->controller->set_watching(self->mapped && !self->iconified); }

// The window event handlers return FALSE so that GTK and other handlers still get the event.
gboolean window_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    self->mapped = true;
    update_watching(self);
    return FALSE;
}

gboolean window_unmapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    self->mapped = false;
    update_watching(self);
    return FALSE;
}

gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    // new_window_state holds the complete state and not just what changed, so the flag is right
    // after other changes too, such as maximizing.
    self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    update_watching(self);
    return FALSE;
}

void window_activity_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    // The property changes both when the window gains the focus and when it loses it; only a gain,
    // with the window on view, asks the helper again.
    if (gtk_window_is_active(GTK_WINDOW(window)) && self->mapped && !self->iconified) {
        self->controller->refresh();
    }
}

// Quitting may leave a connected VPN behind, so the companion asks first.
void quit(Interface* self) { self->companion->quit(); }

gboolean window_key_pressed(GtkWidget* window, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
        quit(self);
        return TRUE;
    }
    if (modifiers == 0 && event->keyval == GDK_KEY_Escape) {
        // Escape closes the disclosure, else puts aside what the window says of the last failure.
        if (self->expander != nullptr && gtk_expander_get_expanded(GTK_EXPANDER(self->expander))) {
            gtk_expander_set_expanded(GTK_EXPANDER(self->expander), FALSE);
            gtk_widget_grab_focus(self->expander);
        } else {
            self->controller->dismiss();
        }
        return TRUE;
    }
    if (modifiers == 0 && (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter)) {
        // A focused control that Enter acts on keeps it: a button, the disclosure, a switch, a
        // check box, a link, a combo box or the log. Only elsewhere is Enter the main action.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        if (focus != nullptr &&
            (GTK_WIDGET_GET_CLASS(focus)->activate_signal != 0 || GTK_IS_BUTTON(focus) || GTK_IS_EXPANDER(focus) ||
             GTK_IS_SWITCH(focus) || GTK_IS_COMBO_BOX(focus) || GTK_IS_TEXT_VIEW(focus))) {
            return FALSE;
        }
        act(self, [self] { self->controller->main_action(); });
        return TRUE;
    }
    return FALSE;
}

// Only a key or a click is the person's choice; GTK putting the focus somewhere as the window
// opens is not.
void window_focus_set(GtkWindow*, GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    self->focus_held = self->focus_held || widget != nullptr;
    GdkEvent* event = gtk_get_current_event();
    if (event == nullptr) {
        return;
    }
    const GdkEventType type = gdk_event_get_event_type(event);
    if (!self->moving_focus && widget != nullptr && (type == GDK_KEY_PRESS || type == GDK_BUTTON_PRESS)) {
        self->focus_chosen = true;
        self->focus_stand_in = nullptr;
    }
    gdk_event_free(event);
}

void page_hierarchy_changed(GtkWidget* page, GtkWidget*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    GtkWidget* toplevel = gtk_widget_get_toplevel(page);
    if (!GTK_IS_WINDOW(toplevel) || toplevel == self->window) {
        return;
    }
    self->window = toplevel;
    self->companion->attach_window(toplevel);
    gtk_widget_add_events(toplevel, GDK_STRUCTURE_MASK);
    g_signal_connect(toplevel, "map-event", G_CALLBACK(window_mapped), self);
    g_signal_connect(toplevel, "unmap-event", G_CALLBACK(window_unmapped), self);
    g_signal_connect(toplevel, "window-state-event", G_CALLBACK(window_state_changed), self);
    g_signal_connect(toplevel, "notify::is-active", G_CALLBACK(window_activity_changed), self);
    g_signal_connect(toplevel, "key-press-event", G_CALLBACK(window_key_pressed), self);
    g_signal_connect(toplevel, "set-focus", G_CALLBACK(window_focus_set), self);
    self->title_state.clear();
    draw(self);
}

// How long the interface takes between its first frame and asking for the window, so that tests
// can watch the hidden window: only in a build with the test hooks. Normally it asks at once.
guint show_delay_ms() {
#ifdef VANTREL_TEST_HOOKS
    const gchar* value = g_getenv("VANTREL_INTERFACE_SHOW_DELAY_MS");
    guint64 delay = 0;
    if (value != nullptr && g_ascii_string_to_unsigned(value, 10, 0, 60000, &delay, nullptr)) {
        return static_cast<guint>(delay);
    }
#endif
    return 0;
}

gboolean ask_for_window(gpointer data) {
    auto* self = static_cast<Interface*>(data);
    // Cleared first because the timeout ends with this call; interface_free would otherwise remove
    // a source that no longer exists. lifecycle_message also calls this directly when there is no
    // delay, and then the return value has no use.
    self->show_source = 0;
    fl_messenger_send(self->messenger, kWindowChannel, "show");
    return G_SOURCE_REMOVE;
}

void lifecycle_message(FlMessenger*, const gchar*, const gchar* message, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (g_strcmp0(message, "first-frame") != 0 || self->show_source != 0) {
        return;
    }
    // The first look at the helper goes out now, on its worker thread, while the window is being
    // mapped, instead of once it is on screen; not sooner, since what changes before the
    // accessibility bridge knows its listeners is never told to a screen reader. A start at login
    // that stays hidden looks at the helper too, for the status area, but leaves the log alone.
    if (self->companion->starts_hidden()) {
        self->controller->check();
    } else {
        self->controller->refresh();
    }
    // After the first frame has been painted, which comes first at its higher priority.
    if (self->rest_source == 0 && self->log_view == nullptr) {
        self->rest_source = g_idle_add(build_rest, self);
    }
    // A start at login stays hidden in the status area.
    self->companion->first_frame([self] {
        const guint delay = show_delay_ms();
        if (delay == 0) {
            ask_for_window(self);
        } else {
            self->show_source = g_timeout_add(delay, ask_for_window, self);
        }
    });
}

void interface_free(gpointer data) {
    auto* self = static_cast<Interface*>(data);
    g_clear_handle_id(&self->show_source, g_source_remove);
    g_clear_handle_id(&self->rest_source, g_source_remove);
    g_clear_object(&self->log_buffer);
    forget_frame_clock(self);
    self->companion.reset();
    if (self->window != nullptr) {
        g_signal_handlers_disconnect_by_data(self->window, self);
    }
    fl_messenger_set_message_handler(self->messenger, kLifecycleChannel, nullptr, nullptr, nullptr);
    g_clear_object(&self->messenger);
    delete self;
}

// Returns a new string in the user's language, which the caller frees, or NULL when the file or
// the key cannot be read.
gchar* product_name(const gchar* assets_path) {
    g_autofree gchar* path = g_build_filename(assets_path, "assets", "interface.ini", nullptr);
    g_autoptr(GKeyFile) description = g_key_file_new();
    if (!g_key_file_load_from_file(description, path, G_KEY_FILE_NONE, nullptr)) {
        return nullptr;
    }
    return g_key_file_get_locale_string(description, "interface", "product_name", nullptr, nullptr);
}

GtkWidget* heading(const gchar* assets_path, const std::string& product) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    // Drawn at the size it is shown at: scaling the large icon down took a millisecond of every start.
    g_autofree gchar* logo_path = g_build_filename(assets_path, "assets", "images", "logo.png", nullptr);
    g_autoptr(GdkPixbuf) logo = gdk_pixbuf_new_from_file(logo_path, nullptr);
    if (logo != nullptr) {
        GtkWidget* image = gtk_image_new_from_pixbuf(logo);
        name(image, tr("Logo"));
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    GtkWidget* title = label("vantrel-product", nullptr, 12);
    gtk_label_set_selectable(GTK_LABEL(title), FALSE);
    gtk_label_set_text(GTK_LABEL(title), product.c_str());
    atk_object_set_role(gtk_widget_get_accessible(title), ATK_ROLE_HEADING);
    gtk_box_pack_start(GTK_BOX(row), title, FALSE, FALSE, 0);
    return row;
}

GtkWidget* build(Interface* self, const gchar* assets_path, gchar** arguments) {
    vantrel::interface::install_theme();
    g_autofree gchar* product = product_name(assets_path);
    self->product = product != nullptr ? product : "Vantrel VPN";
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    self->page = page;
    gtk_style_context_add_class(gtk_widget_get_style_context(page), "vantrel-page");
    g_object_set(page, "margin", 0, nullptr);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    self->content = content;
    g_object_set(content, "margin-start", 20, "margin-end", 20, "margin-top", 16, "margin-bottom", 16, nullptr);
    gtk_box_pack_start(GTK_BOX(page), content, TRUE, TRUE, 0);
    self->log_buffer = gtk_text_buffer_new(nullptr);

    // Preferences sits apart from the one action, at the end of the heading: the last stop of
    // the Tab walk before it wraps back to the action.
    GtkWidget* header = heading(assets_path, self->product);
    gtk_box_pack_end(GTK_BOX(header), self->companion->preferences_button(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), header, FALSE, FALSE, 0);
    self->heading = header;

    GtkWidget* status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    self->icon = gtk_image_new();
    // The icon's place is kept until it is drawn, so that the state beside it does not move.
    gint icon_width = 0;
    gint icon_height = 0;
    gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &icon_width, &icon_height);
    gtk_widget_set_size_request(self->icon, icon_width, icon_height);
    gtk_style_context_add_class(gtk_widget_get_style_context(self->icon), "vantrel-icon");
    self->state = label("vantrel-state", tr("State"), 30);
    gtk_box_pack_start(GTK_BOX(status), self->icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(status), self->state, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), status, FALSE, FALSE, 0);
    self->sentence = label("vantrel-sentence", tr("Notice"));
    gtk_box_pack_start(GTK_BOX(content), self->sentence, FALSE, FALSE, 0);

    self->command_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    self->command = label("vantrel-command", tr("Command"), 36);
    GtkWidget* copy_command = button(tr("Copy co_mmand"), tr("Copy command"));
    gtk_box_pack_start(GTK_BOX(self->command_row), self->command, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(self->command_row), copy_command, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), self->command_row, FALSE, FALSE, 0);

    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    self->set_up = button(tr("_Set up"), tr("Set up"));
    self->connect = button(tr("_Connect"), tr("Connect"));
    self->disconnect = button(tr("_Disconnect"), tr("Disconnect"));
    self->cancel = button(tr("C_ancel"), tr("Cancel"));
    for (GtkWidget* each : {self->set_up, self->connect, self->disconnect, self->cancel}) {
        gtk_box_pack_start(GTK_BOX(actions), each, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(content), actions, FALSE, FALSE, 4);

    if (arguments != nullptr && arguments[0] != nullptr) {
        g_autofree gchar* joined = g_strjoinv(" ", arguments);
        self->started_with = trf("Started with: {arguments}", {{"arguments", joined}});
    }

    g_signal_connect_swapped(self->set_up, "clicked",
                             G_CALLBACK(+[](Interface* s) { act(s, [s] { s->controller->set_up(); }); }), self);
    g_signal_connect_swapped(self->connect, "clicked",
                             G_CALLBACK(+[](Interface* s) { act(s, [s] { s->controller->connect(); }); }), self);
    g_signal_connect_swapped(self->disconnect, "clicked",
                             G_CALLBACK(+[](Interface* s) { act(s, [s] { s->controller->disconnect(); }); }), self);
    g_signal_connect_swapped(self->cancel, "clicked",
                             G_CALLBACK(+[](Interface* s) { act(s, [s] { s->controller->cancel(); }); }), self);
    g_signal_connect(copy_command, "clicked", G_CALLBACK(+[](GtkWidget* pressed, gpointer data) {
                         auto* s = static_cast<Interface*>(data);
                         copy_text(s->command, gtk_label_get_text(GTK_LABEL(s->command)));
                         confirm_copy(pressed);
                     }),
                     self);
    g_signal_connect(page, "hierarchy-changed", G_CALLBACK(page_hierarchy_changed), self);

    gtk_widget_show_all(page);
    return page;
}

// What the first view does not show (the disclosure's contents, the log pane and its buttons) is
// built once the window is on screen, below what is there already, so that nothing seen moves;
// the Tab walk and the names are what they would have been had it all been built at once.
gboolean build_rest(gpointer data) {
    auto* self = static_cast<Interface*>(data);
    self->rest_source = 0;
    self->icons_ready = true;
    GtkWidget* content = self->content;
    self->expander = gtk_expander_new_with_mnemonic(tr("D_etails"));
    name(self->expander, tr("Details"));
    GtkWidget* details_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    g_object_set(details_box, "margin-start", 16, "margin-top", 4, nullptr);
    self->details = label("vantrel-detail", tr("Details"));
    GtkWidget* copy_details = button(tr("Cop_y details"), tr("Copy details"));
    gtk_widget_set_halign(copy_details, GTK_ALIGN_START);
    // Long details scroll within a bounded height instead of growing the window, which never
    // shrinks back by itself; short ones take only the height they need.
    GtkWidget* details_scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(details_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(details_scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(details_scroller), kDetailsHeight);
    // The Tab walk goes from the disclosure to Copy details, as before; the text is copied whole.
    gtk_widget_set_can_focus(details_scroller, FALSE);
    gtk_container_add(GTK_CONTAINER(details_scroller), self->details);
    gtk_box_pack_start(GTK_BOX(details_box), details_scroller, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(details_box), copy_details, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(self->expander), details_box);
    // Tab reaches what is inside Details only while they are open.
    g_signal_connect(self->expander, "notify::expanded", G_CALLBACK(+[](GObject* expander, GParamSpec*, gpointer box) {
                         const gboolean open = gtk_expander_get_expanded(GTK_EXPANDER(expander));
                         gtk_widget_set_visible(GTK_WIDGET(box), open);
                         // Opened by its mnemonic, the disclosure takes the focus as a click gives it.
                         if (open) {
                             gtk_widget_grab_focus(GTK_WIDGET(expander));
                         }
                     }),
                     details_box);
    gtk_box_pack_start(GTK_BOX(content), self->expander, FALSE, FALSE, 0);

    GtkWidget* log_heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* log_title = label(nullptr, nullptr, 12);
    gtk_label_set_selectable(GTK_LABEL(log_title), FALSE);
    gtk_label_set_text(GTK_LABEL(log_title), tr("Helper log"));
    GtkWidget* copy_log = button(tr("Copy _log"), tr("Copy log"));
    GtkWidget* save = button(tr("Sa_ve log…"), tr("Save log…"));
    gtk_box_pack_start(GTK_BOX(log_heading), log_title, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(log_heading), copy_log, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(log_heading), save, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), log_heading, FALSE, FALSE, 0);
    self->log_status = label("vantrel-detail", tr("Log status"));
    one_line(self->log_status);
    gtk_box_pack_start(GTK_BOX(content), self->log_status, FALSE, FALSE, 0);

    self->log_view = gtk_text_view_new_with_buffer(self->log_buffer);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(self->log_view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(self->log_view), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(self->log_view), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(self->log_view), GTK_WRAP_CHAR);
    // Tab leaves the log for the next control, as everywhere else.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(self->log_view), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(self->log_view), "vantrel-log");
    name(self->log_view, tr("Helper log"));
    describe(self->log_view, tr("Helper log"));
    atk_object_add_relationship(gtk_widget_get_accessible(self->log_view), ATK_RELATION_LABELLED_BY,
                                gtk_widget_get_accessible(log_title));
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 80);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), self->log_view);
    GtkAdjustment* log_adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->log_view));
    g_signal_connect(log_adjustment, "value-changed", G_CALLBACK(log_scrolled), self);
    g_signal_connect(log_adjustment, "changed", G_CALLBACK(log_resized), self);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

    g_signal_connect(copy_details, "clicked", G_CALLBACK(+[](GtkWidget* pressed, gpointer data) {
                         auto* s = static_cast<Interface*>(data);
                         copy_text(s->details, gtk_label_get_text(GTK_LABEL(s->details)));
                         confirm_copy(pressed);
                     }),
                     self);
    g_signal_connect(copy_log, "clicked", G_CALLBACK(+[](GtkWidget* pressed, gpointer data) {
                         auto* s = static_cast<Interface*>(data);
                         copy_text(s->log_view, whole_log(s));
                         confirm_copy(pressed);
                     }),
                     self);
    g_signal_connect_swapped(save, "clicked", G_CALLBACK(save_log), self);
    g_signal_connect(self->log_view, "copy-clipboard", G_CALLBACK(log_copy), self);

    // Shown together, as the window shows what it holds; the disclosure stays closed.
    for (GtkWidget* each : {self->expander, log_heading, self->log_status, scroller}) {
        gtk_widget_show_all(each);
    }
    gtk_widget_hide(details_box);
    draw(self);
    scroll_log_to_end(self);
    return G_SOURCE_REMOVE;
}

} // namespace

GtkWidget* vantrel_interface_main(const gchar* assets_path, gchar** arguments, FlMessenger* messenger) {
    auto* self = new Interface;
    const gchar* trace = g_getenv("VANTREL_RUNNER_TRACE");
    self->tracing = trace != nullptr && *trace != '\0';
    self->messenger = FL_MESSENGER(g_object_ref(messenger));
    self->controller = Controller::create(Controller::default_settings());
    self->companion = std::make_unique<DesktopCompanion>(self->controller, messenger, arguments);
    GtkWidget* page = build(self, assets_path, arguments);
    g_object_set_data_full(G_OBJECT(page), "vantrel-interface", self, interface_free);

    self->controller->on_changed = [self] {
        draw(self);
        self->companion->changed();
    };
    self->controller->on_log = [self](const std::vector<std::string>& lines, bool) { append_log(self, lines); };
    fl_messenger_set_message_handler(messenger, kLifecycleChannel, lifecycle_message, self, nullptr);
    draw(self);
    self->controller->start();
    return page;
}
