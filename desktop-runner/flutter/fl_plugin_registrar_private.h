#pragma once

#include "flutter_linux/fl_plugin_registrar.h"

G_BEGIN_DECLS

// Only the view hands out registrars; name is the plugin's registrar key.
FlPluginRegistrar* fl_plugin_registrar_new(FlView* view, FlMessenger* messenger, const gchar* name);

G_END_DECLS
