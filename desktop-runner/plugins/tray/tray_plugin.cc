#include "tray/tray_plugin.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libintl.h>

#include "common/stand_in_plugin.h"
#include "trace/runner_trace.h"

// The interface's status-area indicator: a StatusNotifierItem with its menu, shown only while a
// status area (a StatusNotifierWatcher) is on the session bus. The interface sends what it shows
// on "vantrel/tray"; the plugin reports on "vantrel/tray/events" whether a status area exists
// ("present", "absent") and what the user chose in the menu ("toggle", "show", "quit").

static constexpr char kChannel[] = "vantrel/tray";
static constexpr char kEventsChannel[] = "vantrel/tray/events";
static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
static constexpr char kIndicatorId[] = "network.vantrel.vpn";

// The menu speaks the interface's language, from the catalogue the runner binds at its start.
static const char* tr(const char* text) { return dgettext("vantrel", text); }

namespace {

struct Tray {
  FlMessenger* messenger = nullptr;
  guint watch = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* state_item = nullptr;
  GtkWidget* toggle_item = nullptr;
  // What the interface last asked for; kept so that an indicator made later shows it.
  gchar* icon = nullptr;
  gchar* tooltip = nullptr;
};

// One tray per process: the application has one window and one interface.
Tray* tray = nullptr;

void tell(const char* event) {
  if (tray->messenger != nullptr) {
    fl_messenger_send(tray->messenger, kEventsChannel, event);
  }
}

void menu_item_activated(GtkMenuItem*, gpointer event) { tell(static_cast<const char*>(event)); }

GtkWidget* menu_item(const char* label, const char* event) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (event != nullptr) {
    g_signal_connect(item, "activate", G_CALLBACK(menu_item_activated), const_cast<char*>(event));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
  gtk_widget_show(item);
  return item;
}

void build_menu() {
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  tray->state_item = menu_item(tr("Disconnected"), nullptr);
  gtk_widget_set_sensitive(tray->state_item, FALSE);
  tray->toggle_item = menu_item(tr("Connect"), "toggle");
  gtk_widget_set_sensitive(tray->toggle_item, FALSE);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), separator);
  gtk_widget_show(separator);
  menu_item(tr("Show Vantrel VPN"), "show");
  menu_item(tr("Quit"), "quit");
}

void apply_icon() {
  if (tray->indicator == nullptr || tray->icon == nullptr) {
    return;
  }
  // The library exports no tooltip of its own: the words go in the title, which status areas
  // show on hover, and in the icon's accessible description, which screen readers read.
  app_indicator_set_icon_full(tray->indicator, tray->icon, tray->tooltip);
  app_indicator_set_title(tray->indicator, tray->tooltip);
}

// "state\n<icon>\n<tooltip>\n<state line>\n<connect|disconnect|stop-reconnecting|set-up|none>\n<1|0>"
const char* toggle_label(const gchar* toggle) {
  if (g_strcmp0(toggle, "disconnect") == 0) {
    return tr("Disconnect");
  }
  if (g_strcmp0(toggle, "stop-reconnecting") == 0) {
    return tr("Stop reconnecting");
  }
  if (g_strcmp0(toggle, "set-up") == 0) {
    return tr("Set up…");
  }
  return tr("Connect");
}

void show_state(const gchar* message) {
  g_auto(GStrv) fields = g_strsplit(message, "\n", -1);
  if (g_strv_length(fields) != 6) {
    g_autofree gchar* quoted = runner_trace_quote(message);
    runner_trace("message-unhandled \"%s\" %s", kChannel, quoted);
    return;
  }
  g_free(tray->icon);
  tray->icon = g_strdup(fields[1]);
  g_free(tray->tooltip);
  tray->tooltip = g_strdup(fields[2]);
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray->state_item), fields[3]);
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray->toggle_item), toggle_label(fields[4]));
  gtk_widget_set_sensitive(tray->toggle_item, g_strcmp0(fields[5], "1") == 0);
  // While only waiting helps, a greyed entry would offer what cannot be had.
  gtk_widget_set_visible(tray->toggle_item, g_strcmp0(fields[4], "none") != 0);
  apply_icon();
  g_autofree gchar* quoted_icon = runner_trace_quote(fields[1]);
  g_autofree gchar* quoted_tooltip = runner_trace_quote(fields[2]);
  runner_trace("tray-state icon=%s tooltip=%s indicator=%d", quoted_icon, quoted_tooltip,
               tray->indicator != nullptr ? 1 : 0);
}

void tray_message_cb(FlMessenger*, const gchar*, const gchar* message, gpointer) {
  if (g_str_has_prefix(message, "state\n")) {
    show_state(message);
    return;
  }
  g_autofree gchar* quoted = runner_trace_quote(message);
  runner_trace("message-unhandled \"%s\" %s", kChannel, quoted);
}

void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  if (tray->indicator == nullptr) {
    tray->indicator =
        app_indicator_new(kIndicatorId, tray->icon != nullptr ? tray->icon : "network-vpn-symbolic",
                          APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    apply_icon();
  }
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  runner_trace("tray-present");
  tell("present");
}

// With no status area the indicator goes passive, so that nothing shows in its place, and the
// interface behaves as it does without one.
void watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  if (tray->indicator != nullptr) {
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  }
  runner_trace("tray-absent");
  tell("absent");
}

}  // namespace

void tray_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "tray");
  if (tray != nullptr) {
    // A later window reuses the indicator and reports on its own interface's messenger.
    g_clear_object(&tray->messenger);
  } else {
    tray = new Tray;
    build_menu();
  }
  tray->messenger = FL_MESSENGER(g_object_ref(fl_plugin_registrar_get_messenger(registrar)));
  fl_messenger_set_message_handler(tray->messenger, kChannel, tray_message_cb, nullptr, nullptr);
  if (tray->watch == 0) {
    tray->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   watcher_appeared, watcher_vanished, nullptr, nullptr);
  } else {
    tell(tray->indicator != nullptr &&
                 app_indicator_get_status(tray->indicator) == APP_INDICATOR_STATUS_ACTIVE
             ? "present"
             : "absent");
  }
}
