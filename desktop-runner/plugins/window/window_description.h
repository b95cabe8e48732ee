#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

// The window as tests need to see it in the trace: its title or header bar, default size, icon,
// focused widget and X window id, as space-separated key=value fields.
gchar* window_description(GtkWindow* window);

G_END_DECLS
