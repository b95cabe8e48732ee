#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// The registration every stand-in plugin shares: it records which plugin was registered and
// whether its view was realized by then, which is all a plugin can observe of the runner.
void stand_in_plugin_register(FlPluginRegistrar* registrar, const char* plugin);

G_END_DECLS
