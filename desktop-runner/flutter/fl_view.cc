#include "flutter_linux/fl_view.h"

#include <dlfcn.h>

#include "fl_plugin_registrar_private.h"
#include "interface/channels.h"
#include "trace/runner_trace.h"

// The channel on which the window plugin shows the window when nothing else does.
static constexpr char kWindowChannel[] = VANTREL_WINDOW_CHANNEL;
// The channel on which the view tells the interface that its first frame is on screen.
static constexpr char kLifecycleChannel[] = VANTREL_LIFECYCLE_CHANNEL;

// The interface's compiled code lies in the program the view runs in; this is its one entry
// point, which gets the assets, the entry-point arguments and the messenger, and returns the
// widgets the interface draws into.
static constexpr char kInterfaceEntryPoint[] = "vantrel_interface_main";
using InterfaceMain = GtkWidget* (*)(const gchar* assets_path, gchar** arguments,
                                     FlMessenger* messenger);

struct _FlView {
  GtkBox parent_instance;

  FlDartProject* project;
  FlMessenger* messenger;
  GdkRGBA background;
  guint first_frame_source;
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_BOX,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                                              fl_view_plugin_registry_iface_init))
#pragma GCC diagnostic pop

static void request_window_show(FlView* self) {
  if (!fl_messenger_send(self->messenger, kWindowChannel, "show")) {
    runner_trace("message-unhandled \"%s\" \"show\"", kWindowChannel);
  }
}

static gboolean first_frame_cb(gpointer user_data) {
  FlView* self = FL_VIEW(user_data);
  self->first_frame_source = 0;
  runner_trace("interface-first-frame");
  // The interface asks for the window once it has drawn; without one nobody would, so the view
  // shows what it has.
  if (!fl_messenger_send(self->messenger, kLifecycleChannel, "first-frame")) {
    request_window_show(self);
  }
  return G_SOURCE_REMOVE;
}

static void fl_view_realize(GtkWidget* widget) {
  FlView* self = FL_VIEW(widget);
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  runner_trace("view-realized");
  // The first frame is laid out once the application has finished setting the view up, as the
  // engine does; plugins registered right after realization are in place by then.
  if (self->first_frame_source == 0) {
    self->first_frame_source = g_idle_add(first_frame_cb, self);
  }
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  return GTK_WIDGET_CLASS(fl_view_parent_class)->draw(widget, cr);
}

// The view is a container, not a control: asked for the keyboard focus, it hands it to the first
// control of the interface, unless one of them has it already. Holding the focus itself would
// keep Tab from ever reaching the controls inside.
static void fl_view_grab_focus(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GtkWidget* focus = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
  if (focus != nullptr && gtk_widget_is_ancestor(focus, widget)) {
    return;
  }
  gtk_widget_child_focus(widget, GTK_DIR_TAB_FORWARD);
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  g_clear_handle_id(&self->first_frame_source, g_source_remove);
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
  GTK_WIDGET_CLASS(klass)->grab_focus = fl_view_grab_focus;
}

static void fl_view_init(FlView* self) {
  self->messenger = fl_messenger_new();
  self->background = GdkRGBA{0.0, 0.0, 0.0, 1.0};
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
}

// What stands in the interface's place in a program that carries none.
static GtkWidget* missing_interface_page() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label),
                       "<span foreground='#ff8080'>This program carries no interface.</span>");
  gtk_widget_show(label);
  return label;
}

static GtkWidget* interface_page(FlView* self, FlDartProject* project) {
  auto entry = reinterpret_cast<InterfaceMain>(dlsym(RTLD_DEFAULT, kInterfaceEntryPoint));
  if (entry == nullptr) {
    return missing_interface_page();
  }
  GtkWidget* page = entry(fl_dart_project_get_assets_path(project),
                          fl_dart_project_get_dart_entrypoint_arguments(project), self->messenger);
  return page != nullptr ? page : missing_interface_page();
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));

  GtkWidget* page = interface_page(self, project);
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
