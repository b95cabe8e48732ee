/*
 * Shows the window when the interface sends "show", and brings it forward when the application
 * asks. Registration stores the view and sets the message handler; both paths then find the window
 * from that view at the time of use, and only trace when there is none.
 */
#include "window/window_plugin.h"

#include "common/stand_in_plugin.h"
#include "interface/channels.h"
#include "trace/runner_trace.h"
#include "window_description.h"

// window_plugin_activate takes no arguments, so the plugin remembers the view it serves; weak, so
// that a destroyed window leaves nothing dangling.
static FlView* window_view = nullptr;

static GtkWindow* served_window() {
  if (window_view == nullptr) {
    return nullptr;
  }
  // For a view not yet inside a window this returns the view itself or its topmost container,
  // hence the type check.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(window_view));
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

static void show_window() {
  GtkWindow* window = served_window();
  if (window == nullptr) {
    runner_trace("window-show-requested window=none");
    return;
  }
  runner_trace("window-show-requested mapped=%d",
               gtk_widget_get_mapped(GTK_WIDGET(window)) ? 1 : 0);
  gtk_widget_show(GTK_WIDGET(window));
  // Described after the show, which realizes the window, so that its X window id exists.
  g_autofree gchar* description = window_description(window);
  runner_trace("window-shown %s", description);
}

static void window_message_cb(FlMessenger*, const gchar* channel, const gchar* message, gpointer) {
  if (g_strcmp0(message, "show") == 0) {
    show_window();
    return;
  }
  g_autofree gchar* quoted_channel = runner_trace_quote(channel);
  g_autofree gchar* quoted_message = runner_trace_quote(message);
  runner_trace("message-unhandled %s %s", quoted_channel, quoted_message);
}

void window_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "window");
  // A later registration replaces the view and drops the old weak pointer, so destroying the
  // earlier view cannot clear the new one.
  g_set_weak_pointer(&window_view, fl_plugin_registrar_get_view(registrar));
  fl_messenger_set_message_handler(fl_plugin_registrar_get_messenger(registrar),
                                   VANTREL_WINDOW_CHANNEL, window_message_cb, nullptr, nullptr);
}

void window_plugin_activate() {
  runner_trace("window-plugin-activate");
  GtkWindow* window = served_window();
  if (window != nullptr) {
    // Presenting also shows a hidden window, so no earlier "show" is needed.
    gtk_window_present(window);
  }
}
