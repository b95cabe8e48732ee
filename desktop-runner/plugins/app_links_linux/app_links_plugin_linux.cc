#include "app_links_linux/app_links_plugin_linux.h"

#include "common/stand_in_plugin.h"

// What this plugin does for the interface is not reachable without the platform it wraps, so the
// stand-in offers the registration alone.
void app_links_plugin_linux_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "app_links_linux");
}
