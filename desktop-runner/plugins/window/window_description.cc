/*
 * Builds one line of trace text about a GTK window from small helpers, one per aspect, that each
 * return a newly allocated string. window_description holds those strings in g_autofree variables,
 * joins them into a further allocation and hands that to the caller, who must free it. An absent
 * part still produces a field, such as icon=none.
 */
#include "window_description.h"

#include <gdk/gdkx.h>

#include "trace/runner_trace.h"

static gchar* titlebar_description(GtkWindow* window) {
  GtkWidget* titlebar = gtk_window_get_titlebar(window);
  if (titlebar == nullptr) {
    return g_strdup("titlebar=plain");
  }
  // The getters below accept only a GtkHeaderBar, so another widget used as titlebar is reported
  // by its type name alone.
  if (!GTK_IS_HEADER_BAR(titlebar)) {
    return g_strdup_printf("titlebar=%s", G_OBJECT_TYPE_NAME(titlebar));
  }
  GtkHeaderBar* header_bar = GTK_HEADER_BAR(titlebar);
  g_autofree gchar* title = runner_trace_quote(gtk_header_bar_get_title(header_bar));
  return g_strdup_printf("titlebar=header-bar header-title=%s close-button=%d header-visible=%d",
                         title, gtk_header_bar_get_show_close_button(header_bar) ? 1 : 0,
                         gtk_widget_get_visible(titlebar) ? 1 : 0);
}

static gchar* icon_description(GtkWindow* window) {
  GdkPixbuf* icon = gtk_window_get_icon(window);
  if (icon == nullptr) {
    return g_strdup("icon=none");
  }
  return g_strdup_printf("icon=%dx%d", gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
}

static gchar* xid_description(GtkWindow* window) {
  // A GdkWindow exists only once the widget is realized, and an X id only on the X11 backend, so
  // an unrealized window or a Wayland session gives xid=none.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    return g_strdup("xid=none");
  }
  return g_strdup_printf("xid=0x%lx", gdk_x11_window_get_xid(gdk_window));
}

static gchar* focus_description(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  return g_strdup_printf("focus=%s", focus != nullptr ? G_OBJECT_TYPE_NAME(focus) : "none");
}

gchar* window_description(GtkWindow* window) {
  g_autofree gchar* title = runner_trace_quote(gtk_window_get_title(window));
  g_autofree gchar* titlebar = titlebar_description(window);
  gint width = 0;
  gint height = 0;
  // This is the requested default, not the current size; GTK gives -1 for a dimension that was not
  // set.
  gtk_window_get_default_size(window, &width, &height);
  g_autofree gchar* icon = icon_description(window);
  g_autofree gchar* focus = focus_description(window);
  g_autofree gchar* xid = xid_description(window);
  return g_strdup_printf("title=%s %s default-size=%dx%d %s %s %s", title, titlebar, width, height,
                         icon, focus, xid);
}
