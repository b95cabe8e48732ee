#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// Registers every plugin the interface uses with registry, which must be a realized view.
void fl_register_plugins(FlPluginRegistry* registry);

G_END_DECLS
