#include "interface.h"

#include <memory>

#include "controller.hpp"
#include "desktop_companion.hpp"

// The window's widgets, drawn from the controller's Screen whenever it changes.

namespace {

using vantrel::interface::Controller;
using vantrel::interface::DesktopCompanion;
using vantrel::interface::Screen;

constexpr char kWindowChannel[] = "vantrel/window";
constexpr char kLifecycleChannel[] = "vantrel/lifecycle";

// The narrowest a wrapped text of the body font gets, in characters.
constexpr int kLabelChars = 64;

constexpr char kStyle[] = R"(
.vantrel-page { background-color: #10161c; color: #e6edf3; }
.vantrel-text { color: #e6edf3; }
.vantrel-product { font-size: 18pt; font-weight: bold; }
.vantrel-state { font-size: 16pt; font-weight: bold; }
.vantrel-detail { color: #b8c4ce; }
.vantrel-notice { color: #ffd28a; }
.vantrel-command { font-family: monospace; background-color: #1f2a34; padding: 4px; }
.vantrel-log text, .vantrel-log { font-family: monospace; font-size: 9pt; background-color: #0a0e12; color: #cfd8e0; }
.vantrel-started { color: #7f8c98; font-size: 9pt; }
)";

struct Interface {
    std::shared_ptr<Controller> controller;
    std::unique_ptr<DesktopCompanion> companion;
    FlMessenger* messenger = nullptr;
    GtkWidget* page = nullptr;
    GtkWidget* state = nullptr;
    GtkWidget* detail = nullptr;
    GtkWidget* next = nullptr;
    GtkWidget* command_row = nullptr;
    GtkWidget* command = nullptr;
    GtkWidget* notice = nullptr;
    GtkWidget* set_up = nullptr;
    GtkWidget* connect = nullptr;
    GtkWidget* disconnect = nullptr;
    GtkWidget* log_status = nullptr;
    GtkWidget* log_view = nullptr;
    GtkTextMark* log_end = nullptr;
    GtkWidget* window = nullptr;
    bool mapped = false;
    bool iconified = false;
    guint show_source = 0;
};

void name(GtkWidget* widget, const char* accessible_name) {
    atk_object_set_name(gtk_widget_get_accessible(widget), accessible_name);
}

GtkWidget* label(const char* style_class, const char* accessible_name, int chars = kLabelChars) {
    GtkWidget* widget = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    // A wrapped label asks for the height it needs at its narrowest; at this width long
    // explanations still fit the window's 680 by 580 instead of growing it.
    gtk_label_set_width_chars(GTK_LABEL(widget), chars);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
    gtk_widget_set_can_focus(widget, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "vantrel-text");
    if (style_class != nullptr) {
        gtk_style_context_add_class(gtk_widget_get_style_context(widget), style_class);
    }
    name(widget, accessible_name);
    return widget;
}

GtkWidget* button(const char* mnemonic, const char* accessible_name) {
    GtkWidget* widget = gtk_button_new_with_mnemonic(mnemonic);
    name(widget, accessible_name);
    return widget;
}

// A label that keeps to one line, cut short with an ellipsis; its whole text is its tooltip.
void one_line(GtkWidget* widget) {
    gtk_label_set_line_wrap(GTK_LABEL(widget), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    g_signal_connect(widget, "notify::label", G_CALLBACK(+[](GtkLabel* label, GParamSpec*, gpointer) {
                         gtk_widget_set_tooltip_text(GTK_WIDGET(label), gtk_label_get_text(label));
                     }),
                     nullptr);
}

void set_text(GtkWidget* widget, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    gtk_widget_set_visible(widget, !text.empty());
}

void draw(Interface* self) {
    const Screen screen = self->controller->screen();
    gtk_label_set_text(GTK_LABEL(self->state), screen.state.c_str());
    set_text(self->detail, screen.detail);
    std::string next;
    for (const auto& step : screen.next) {
        next += (next.empty() ? "" : "\n") + step;
    }
    set_text(self->next, next);
    gtk_label_set_text(GTK_LABEL(self->command), screen.command.c_str());
    gtk_widget_set_visible(self->command_row, !screen.command.empty());
    set_text(self->notice, screen.notice);
    gtk_widget_set_visible(self->set_up, screen.show_set_up);
    gtk_widget_set_sensitive(self->set_up, screen.set_up_enabled);
    gtk_widget_set_visible(self->connect, !screen.show_disconnect);
    gtk_widget_set_sensitive(self->connect, screen.connect_enabled);
    gtk_widget_set_visible(self->disconnect, screen.show_disconnect);
    gtk_widget_set_sensitive(self->disconnect, screen.disconnect_enabled);
    const std::string& log_error = self->controller->log_error();
    set_text(self->log_status, log_error.empty() ? "" : "The helper's log cannot be read: " + log_error + ".");
}

bool log_at_end(Interface* self) {
    GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->log_view));
    return gtk_adjustment_get_value(adjustment) >=
           gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) - 2.0;
}

void append_log(Interface* self, const std::vector<std::string>& lines, bool restarted) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(self->log_view));
    const bool follow = log_at_end(self);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (restarted && gtk_text_buffer_get_char_count(buffer) > 0) {
        gtk_text_buffer_insert(buffer, &end, "— the helper's log starts anew —\n", -1);
    }
    for (const auto& line : lines) {
        gtk_text_buffer_insert(buffer, &end, line.c_str(), static_cast<gint>(line.size()));
        gtk_text_buffer_insert(buffer, &end, "\n", 1);
    }
    // The pane keeps what the controller keeps; older lines go from the top.
    const gint extra = gtk_text_buffer_get_line_count(buffer) - 5001;
    if (extra > 0) {
        GtkTextIter start;
        GtkTextIter cut;
        gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_get_iter_at_line(buffer, &cut, extra);
        gtk_text_buffer_delete(buffer, &start, &cut);
    }
    if (follow) {
        gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->log_view), self->log_end, 0.0, FALSE, 0.0, 1.0);
    }
}

void copy_text(GtkWidget* widget, const std::string& text) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
}

std::string whole_log(Interface* self) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(self->log_view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    return text;
}

// Ctrl+C with nothing selected copies the whole log.
void log_copy(GtkTextView* view, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (!gtk_text_buffer_get_has_selection(gtk_text_view_get_buffer(view))) {
        copy_text(GTK_WIDGET(view), whole_log(self));
        g_signal_stop_emission_by_name(view, "copy-clipboard");
    }
}

void update_watching(Interface* self) { self->controller->set_watching(self->mapped && !self->iconified); }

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
    self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    update_watching(self);
    return FALSE;
}

void window_activity_changed(GObject* window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Interface*>(data);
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
    if (modifiers == 0 && (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter)) {
        // A focused button or the log takes Enter itself.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        if (focus != nullptr && (GTK_IS_BUTTON(focus) || GTK_IS_TEXT_VIEW(focus))) {
            return FALSE;
        }
        self->controller->main_action();
        return TRUE;
    }
    return FALSE;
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
}

// How long the interface takes between its first frame and asking for the window, so that tests
// can watch the hidden window; normally it asks at once.
guint show_delay_ms() {
    const gchar* value = g_getenv("VANTREL_INTERFACE_SHOW_DELAY_MS");
    guint64 delay = 0;
    if (value == nullptr || !g_ascii_string_to_unsigned(value, 10, 0, 60000, &delay, nullptr)) {
        return 0;
    }
    return static_cast<guint>(delay);
}

gboolean ask_for_window(gpointer data) {
    auto* self = static_cast<Interface*>(data);
    self->show_source = 0;
    fl_messenger_send(self->messenger, kWindowChannel, "show");
    return G_SOURCE_REMOVE;
}

void lifecycle_message(FlMessenger*, const gchar*, const gchar* message, gpointer data) {
    auto* self = static_cast<Interface*>(data);
    if (g_strcmp0(message, "first-frame") != 0 || self->show_source != 0) {
        return;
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
    self->companion.reset();
    if (self->window != nullptr) {
        g_signal_handlers_disconnect_by_data(self->window, self);
    }
    fl_messenger_set_message_handler(self->messenger, kLifecycleChannel, nullptr, nullptr, nullptr);
    g_clear_object(&self->messenger);
    delete self;
}

gchar* product_name(const gchar* assets_path) {
    g_autofree gchar* path = g_build_filename(assets_path, "assets", "interface.ini", nullptr);
    g_autoptr(GKeyFile) description = g_key_file_new();
    if (!g_key_file_load_from_file(description, path, G_KEY_FILE_NONE, nullptr)) {
        return nullptr;
    }
    return g_key_file_get_locale_string(description, "interface", "product_name", nullptr, nullptr);
}

void install_style() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

GtkWidget* heading(const gchar* assets_path) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    g_autofree gchar* logo_path = g_build_filename(assets_path, "assets", "images", "icon.png", nullptr);
    g_autoptr(GdkPixbuf) logo = gdk_pixbuf_new_from_file_at_size(logo_path, 40, 40, nullptr);
    if (logo != nullptr) {
        GtkWidget* image = gtk_image_new_from_pixbuf(logo);
        name(image, "Logo");
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    }
    g_autofree gchar* product = product_name(assets_path);
    GtkWidget* title = label("vantrel-product", "Product", 12);
    gtk_label_set_selectable(GTK_LABEL(title), FALSE);
    gtk_label_set_text(GTK_LABEL(title), product != nullptr ? product : "Vantrel VPN");
    gtk_box_pack_start(GTK_BOX(row), title, FALSE, FALSE, 0);
    return row;
}

GtkWidget* build(Interface* self, const gchar* assets_path, gchar** arguments) {
    install_style();
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    self->page = page;
    gtk_style_context_add_class(gtk_widget_get_style_context(page), "vantrel-page");
    g_object_set(page, "margin", 0, nullptr);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    g_object_set(content, "margin-start", 20, "margin-end", 20, "margin-top", 16, "margin-bottom", 16, nullptr);
    gtk_box_pack_start(GTK_BOX(page), content, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(content), heading(assets_path), FALSE, FALSE, 0);

    GtkWidget* texts = content;
    self->state = label("vantrel-state", "State", 30);
    self->detail = label("vantrel-detail", "Details");
    self->next = label("vantrel-detail", "Next steps");
    gtk_box_pack_start(GTK_BOX(texts), self->state, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), self->detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), self->next, FALSE, FALSE, 0);

    self->command_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    self->command = label("vantrel-command", "Command", 36);
    GtkWidget* copy_command = button("Copy co_mmand", "Copy command");
    gtk_box_pack_start(GTK_BOX(self->command_row), self->command, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(self->command_row), copy_command, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), self->command_row, FALSE, FALSE, 0);

    self->notice = label("vantrel-notice", "Notice");
    gtk_box_pack_start(GTK_BOX(texts), self->notice, FALSE, FALSE, 0);

    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    self->set_up = button("_Set up", "Set up");
    self->connect = button("_Connect", "Connect");
    self->disconnect = button("_Disconnect", "Disconnect");
    gtk_box_pack_start(GTK_BOX(actions), self->set_up, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(actions), self->connect, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(actions), self->disconnect, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(actions), self->companion->preferences_button(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), actions, FALSE, FALSE, 4);

    GtkWidget* log_heading = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* log_title = label(nullptr, "Log heading", 12);
    gtk_label_set_selectable(GTK_LABEL(log_title), FALSE);
    gtk_label_set_text(GTK_LABEL(log_title), "Helper log");
    GtkWidget* copy_log = button("Copy _log", "Copy log");
    gtk_box_pack_start(GTK_BOX(log_heading), log_title, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(log_heading), copy_log, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), log_heading, FALSE, FALSE, 0);
    self->log_status = label("vantrel-detail", "Log status");
    one_line(self->log_status);
    gtk_box_pack_start(GTK_BOX(content), self->log_status, FALSE, FALSE, 0);

    self->log_view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(self->log_view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(self->log_view), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(self->log_view), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(self->log_view), GTK_WRAP_CHAR);
    gtk_style_context_add_class(gtk_widget_get_style_context(self->log_view), "vantrel-log");
    name(self->log_view, "Helper log");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(self->log_view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    self->log_end = gtk_text_buffer_create_mark(buffer, "end", &end, FALSE);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 80);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroller), self->log_view);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

    if (arguments != nullptr && arguments[0] != nullptr) {
        g_autofree gchar* joined = g_strjoinv(" ", arguments);
        g_autofree gchar* text = g_strdup_printf("Started with: %s", joined);
        GtkWidget* started = label("vantrel-started", "Started with");
        one_line(started);
        gtk_label_set_text(GTK_LABEL(started), text);
        gtk_box_pack_start(GTK_BOX(content), started, FALSE, FALSE, 0);
    }

    g_signal_connect_swapped(self->set_up, "clicked", G_CALLBACK(+[](Interface* s) { s->controller->set_up(); }), self);
    g_signal_connect_swapped(self->connect, "clicked", G_CALLBACK(+[](Interface* s) { s->controller->connect(); }),
                             self);
    g_signal_connect_swapped(self->disconnect, "clicked",
                             G_CALLBACK(+[](Interface* s) { s->controller->disconnect(); }), self);
    g_signal_connect_swapped(
        copy_command, "clicked",
        G_CALLBACK(+[](Interface* s) { copy_text(s->command, gtk_label_get_text(GTK_LABEL(s->command))); }), self);
    g_signal_connect_swapped(copy_log, "clicked",
                             G_CALLBACK(+[](Interface* s) { copy_text(s->log_view, whole_log(s)); }), self);
    g_signal_connect(self->log_view, "copy-clipboard", G_CALLBACK(log_copy), self);
    g_signal_connect(page, "hierarchy-changed", G_CALLBACK(page_hierarchy_changed), self);

    gtk_widget_show_all(page);
    return page;
}

} // namespace

GtkWidget* vantrel_interface_main(const gchar* assets_path, gchar** arguments, FlMessenger* messenger) {
    auto* self = new Interface;
    self->messenger = FL_MESSENGER(g_object_ref(messenger));
    self->controller = Controller::create(Controller::default_settings());
    self->companion = std::make_unique<DesktopCompanion>(self->controller, messenger, arguments);
    GtkWidget* page = build(self, assets_path, arguments);
    g_object_set_data_full(G_OBJECT(page), "vantrel-interface", self, interface_free);

    self->controller->on_changed = [self] {
        draw(self);
        self->companion->changed();
    };
    self->controller->on_log = [self](const std::vector<std::string>& lines, bool restarted) {
        append_log(self, lines, restarted);
    };
    fl_messenger_set_message_handler(messenger, kLifecycleChannel, lifecycle_message, self, nullptr);
    draw(self);
    self->controller->start();
    return page;
}
