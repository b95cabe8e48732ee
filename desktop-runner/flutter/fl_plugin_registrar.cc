/*
 * Gives a plugin access to the view and the messenger it works with, under the plugin's name. The
 * two are held differently: the messenger by a reference that lasts until dispose, the view only
 * by a pointer that GObject sets to null when the view goes. A plugin that keeps its registrar
 * must therefore expect a null view, even while the messenger still works.
 */
#include "flutter_linux/fl_plugin_registrar.h"

#include "fl_plugin_registrar_private.h"
#include "trace/runner_trace.h"

struct _FlPluginRegistrar {
  GObject parent_instance;

  // Weak: a registrar that outlives its view must not keep the window's widgets alive.
  FlView* view;
  FlMessenger* messenger;
  gchar* name;
};

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)
#pragma GCC diagnostic pop

static void fl_plugin_registrar_dispose(GObject* object) {
  FlPluginRegistrar* self = FL_PLUGIN_REGISTRAR(object);
  // A null view has already gone. A living one must forget this field's address, or it would later
  // write null into a registrar that has been freed.
  if (self->view != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
    self->view = nullptr;
  }
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->dispose(object);
}

static void fl_plugin_registrar_finalize(GObject* object) {
  FlPluginRegistrar* self = FL_PLUGIN_REGISTRAR(object);
  // The trace needs the name, so the name outlives dispose and is freed only after this.
  g_autofree gchar* quoted = runner_trace_quote(self->name);
  runner_trace("registrar-released %s", quoted);
  g_clear_pointer(&self->name, g_free);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->finalize(object);
}

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_plugin_registrar_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_plugin_registrar_finalize;
}

static void fl_plugin_registrar_init(FlPluginRegistrar*) {}

FlPluginRegistrar* fl_plugin_registrar_new(FlView* view, FlMessenger* messenger,
                                           const gchar* name) {
  auto* self = FL_PLUGIN_REGISTRAR(g_object_new(fl_plugin_registrar_get_type(), nullptr));
  self->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
  // A reference of its own, given back in dispose.
  self->messenger = FL_MESSENGER(g_object_ref(messenger));
  self->name = g_strdup(name);
  // The caller owns the returned reference.
  return self;
}

FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  return self->view;
}

FlMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  return self->messenger;
}
