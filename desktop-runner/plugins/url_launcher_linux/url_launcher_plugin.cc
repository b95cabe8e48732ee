#include "url_launcher_linux/url_launcher_plugin.h"

#include "common/stand_in_plugin.h"

// What this plugin does for the interface is not reachable without the platform it wraps, so the
// stand-in offers the registration alone.
void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  stand_in_plugin_register(registrar, "url_launcher_linux");
}
