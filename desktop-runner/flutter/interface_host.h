#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

// Builds the widgets of the interface that the assets in assets_path describe, as it looks when
// started with arguments (NULL-terminated, may be NULL).
GtkWidget* interface_host_build(const gchar* assets_path, gchar** arguments);

G_END_DECLS
