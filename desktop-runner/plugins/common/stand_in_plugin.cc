/*
 * Traces one plugin registration together with whether its view is already realized; a missing
 * view counts as not realized.
 */
#include "stand_in_plugin.h"

#include "trace/runner_trace.h"

void stand_in_plugin_register(FlPluginRegistrar* registrar, const char* plugin) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
  FlView* view = fl_plugin_registrar_get_view(registrar);
  gboolean realized = view != nullptr && gtk_widget_get_realized(GTK_WIDGET(view));
  runner_trace("plugin-registered %s view-realized=%d", plugin, realized ? 1 : 0);
}
