/*
 * Defines the interface through which a plugin's registrar is obtained by name; the public
 * function checks its arguments and hands the call to the implementing type.
 */
#include "flutter_linux/fl_plugin_registry.h"

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_INTERFACE(FlPluginRegistry, fl_plugin_registry, G_TYPE_OBJECT)
#pragma GCC diagnostic pop

static void fl_plugin_registry_default_init(FlPluginRegistryInterface*) {}

FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* self,
                                                               const gchar* name) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRY(self), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  // The interface sets no default, so an implementing type must fill this slot.
  return FL_PLUGIN_REGISTRY_GET_IFACE(self)->get_registrar_for_plugin(self, name);
}
