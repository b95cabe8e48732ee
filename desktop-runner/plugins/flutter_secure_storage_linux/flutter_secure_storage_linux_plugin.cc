#include "flutter_secure_storage_linux/flutter_secure_storage_linux_plugin.h"

#include "common/stand_in_plugin.h"

// What this plugin does for the interface is not reachable without the platform it wraps, so the
// stand-in offers the registration alone.
void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "flutter_secure_storage_linux");
}
