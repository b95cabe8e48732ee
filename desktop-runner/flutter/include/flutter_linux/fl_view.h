#pragma once

#include <gtk/gtk.h>

#include "fl_dart_project.h"
#include "fl_plugin_registry.h"

G_BEGIN_DECLS

// The widget that hosts the interface; it is the plugin registry of the application.
G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkBox)

FlView* fl_view_new(FlDartProject* project);

// The colour behind the interface.
void fl_view_set_background_color(FlView* view, const GdkRGBA* color);

G_END_DECLS
