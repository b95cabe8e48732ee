#pragma once

#include <glib-object.h>

#include "fl_messenger.h"

G_BEGIN_DECLS

typedef struct _FlView FlView;

// What a plugin is given at registration: the view it serves and the messenger to listen on.
G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)

// The view, or NULL once it is gone.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar);

FlMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* registrar);

G_END_DECLS
