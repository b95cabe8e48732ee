#include "file_selector_linux/file_selector_plugin.h"

#include "common/stand_in_plugin.h"

// What this plugin does for the interface is not reachable without the platform it wraps, so the
// stand-in offers the registration alone.
void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "file_selector_linux");
}
