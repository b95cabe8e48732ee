/*
 * Walks a fixed table of plugins and, for each one, asks the registry for a registrar under the
 * plugin's key and passes it to the plugin's own registration function. The registrar references
 * are collected in an array of the table's size and released in a second pass, after the last
 * registration.
 */
#include "generated_plugin_registrant.h"

#include <app_links_linux/app_links_plugin_linux.h>
#include <dynamic_color/dynamic_color_plugin.h>
#include <file_selector_linux/file_selector_plugin.h>
#include <flutter_secure_storage_linux/flutter_secure_storage_linux_plugin.h>
#include <screen_retriever_linux/screen_retriever_linux_plugin.h>
#include <tray/tray_plugin.h>
#include <url_launcher_linux/url_launcher_plugin.h>
#include <wifi_ssid/wifi_ssid_plugin.h>
#include <window/window_plugin.h>

#include <array>

namespace {

struct Plugin {
  // The name the registry is asked for; it has to belong to the function beside it, since the two
  // are used as a pair.
  const char* registrar_key;
  void (*register_with_registrar)(FlPluginRegistrar* registrar);
};

// The interface expects its plugins in this order.
constexpr std::array kPlugins{
    Plugin{"AppLinksPluginLinux", app_links_plugin_linux_register_with_registrar},
    Plugin{"DynamicColorPlugin", dynamic_color_plugin_register_with_registrar},
    Plugin{"FileSelectorPlugin", file_selector_plugin_register_with_registrar},
    Plugin{"FlutterSecureStorageLinuxPlugin",
           flutter_secure_storage_linux_plugin_register_with_registrar},
    Plugin{"ScreenRetrieverLinuxPlugin", screen_retriever_linux_plugin_register_with_registrar},
    Plugin{"TrayPlugin", tray_plugin_register_with_registrar},
    Plugin{"UrlLauncherPlugin", url_launcher_plugin_register_with_registrar},
    Plugin{"WifiSsidPlugin", wifi_ssid_plugin_register_with_registrar},
    Plugin{"WindowPlugin", window_plugin_register_with_registrar},
};

}  // namespace

void fl_register_plugins(FlPluginRegistry* registry) {
  // Sized from the table, so a new entry in kPlugins needs no change here.
  std::array<FlPluginRegistrar*, kPlugins.size()> registrars{};
  for (size_t i = 0; i < kPlugins.size(); ++i) {
    const Plugin& plugin = kPlugins[i];
    registrars[i] = fl_plugin_registry_get_registrar_for_plugin(registry, plugin.registrar_key);
    plugin.register_with_registrar(registrars[i]);
  }
  // Registrars live until every plugin is in and go newest first, so no plugin sees an earlier
  // plugin's registrar vanish while it registers.
  for (size_t i = registrars.size(); i > 0; --i) {
    // The index is unsigned, so the loop counts from the size down to 1 and subtracts here: nine
    // plugins give slots 8 to 0 without wrapping below zero.
    g_object_unref(registrars[i - 1]);
  }
}
