#include "flutter_linux/fl_view.h"

#include "fl_plugin_registrar_private.h"
#include "interface_host.h"
#include "trace/runner_trace.h"

// The channel on which the interface asks the window plugin to show the window.
static constexpr char kWindowChannel[] = "vantrel/window";

struct _FlView {
  GtkBox parent_instance;

  FlDartProject* project;
  FlMessenger* messenger;
  GdkRGBA background;
  guint first_frame_source;
  guint show_request_source;
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_BOX,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                                              fl_view_plugin_registry_iface_init))

static void request_window_show(FlView* self) {
  if (!fl_messenger_send(self->messenger, kWindowChannel, "show")) {
    runner_trace("message-unhandled \"%s\" \"show\"", kWindowChannel);
  }
}

static gboolean show_request_cb(gpointer user_data) {
  FlView* self = FL_VIEW(user_data);
  self->show_request_source = 0;
  request_window_show(self);
  return G_SOURCE_REMOVE;
}

// How long the interface takes between its first frame and asking for the window, so that tests
// can watch the hidden window; a real interface asks as soon as it has drawn.
static guint show_request_delay_ms() {
  const gchar* value = g_getenv("VANTREL_INTERFACE_SHOW_DELAY_MS");
  if (value == nullptr) {
    return 0;
  }
  guint64 delay = 0;
  if (!g_ascii_string_to_unsigned(value, 10, 0, 60000, &delay, nullptr)) {
    return 0;
  }
  return static_cast<guint>(delay);
}

static gboolean first_frame_cb(gpointer user_data) {
  FlView* self = FL_VIEW(user_data);
  self->first_frame_source = 0;
  runner_trace("interface-first-frame");
  guint delay = show_request_delay_ms();
  if (delay == 0) {
    request_window_show(self);
  } else {
    self->show_request_source = g_timeout_add(delay, show_request_cb, self);
  }
  return G_SOURCE_REMOVE;
}

static void fl_view_realize(GtkWidget* widget) {
  FlView* self = FL_VIEW(widget);
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  runner_trace("view-realized");
  // The first frame is laid out once the application has finished setting the view up, as the
  // engine does; plugins registered right after realization are in place by then.
  if (self->first_frame_source == 0 && self->show_request_source == 0) {
    self->first_frame_source = g_idle_add(first_frame_cb, self);
  }
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  return GTK_WIDGET_CLASS(fl_view_parent_class)->draw(widget, cr);
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  g_clear_handle_id(&self->first_frame_source, g_source_remove);
  g_clear_handle_id(&self->show_request_source, g_source_remove);
  g_clear_object(&self->project);
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static FlPluginRegistrar* fl_view_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                           const gchar* name) {
  FlView* self = FL_VIEW(registry);
  g_autofree gchar* quoted = runner_trace_quote(name);
  runner_trace("registrar-obtained %s view-realized=%d", quoted,
               gtk_widget_get_realized(GTK_WIDGET(self)) ? 1 : 0);
  return fl_plugin_registrar_new(self, self->messenger, name);
}

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = fl_view_get_registrar_for_plugin;
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = fl_view_draw;
}

static void fl_view_init(FlView* self) {
  self->messenger = fl_messenger_new();
  self->background = GdkRGBA{0.0, 0.0, 0.0, 1.0};
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));

  GtkWidget* page =
      interface_host_build(fl_dart_project_get_assets_path(project),
                           fl_dart_project_get_dart_entrypoint_arguments(project));
  gtk_box_pack_start(GTK_BOX(self), page, TRUE, TRUE, 0);
  runner_trace("view-created");
  return self;
}

void fl_view_set_background_color(FlView* self, const GdkRGBA* color) {
  g_return_if_fail(FL_IS_VIEW(self));
  g_return_if_fail(color != nullptr);
  self->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(self));
}
