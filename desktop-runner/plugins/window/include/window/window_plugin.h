#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

void window_plugin_register_with_registrar(FlPluginRegistrar* registrar);

// Brings the window of the last registered view forward; the application calls it when a further
// launch finds the window already built.
void window_plugin_activate(void);

G_END_DECLS
