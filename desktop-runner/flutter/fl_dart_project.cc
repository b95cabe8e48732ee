/*
 * Holds what the interface is started with: the assets path, worked out once at construction from
 * where the program lies, and a copy of the entry-point arguments. The object owns both until it
 * is finalized. The getters only lend them, so callers must not free them, and setting the
 * arguments again ends the life of the vector handed out before.
 */
#include "flutter_linux/fl_dart_project.h"

#include "trace/runner_trace.h"

struct _FlDartProject {
  GObject parent_instance;

  gchar* assets_path;
  // Null until the setter has been called.
  gchar** dart_entrypoint_arguments;
};

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)
#pragma GCC diagnostic pop

static gchar* executable_directory() {
  // The link names the running program's own file, whatever the working directory or argv[0] says.
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (executable == nullptr) {
    // Without the link the working directory is the best guess left.
    return g_get_current_dir();
  }
  return g_path_get_dirname(executable);
}

static void fl_dart_project_finalize(GObject* object) {
  FlDartProject* self = FL_DART_PROJECT(object);
  g_clear_pointer(&self->assets_path, g_free);
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  // Comes last, because the parent's finalize ends the object's life.
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

static void fl_dart_project_init(FlDartProject* self) {
  g_autofree gchar* directory = executable_directory();
  // A program at /opt/app/runner gets /opt/app/data/flutter_assets; nothing checks here that the
  // directory exists.
  self->assets_path = g_build_filename(directory, "data", "flutter_assets", nullptr);
}

FlDartProject* fl_dart_project_new() {
  return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr));
}

void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* self, char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(self));
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  // A deep copy, so the caller keeps argv and may free it.
  self->dart_entrypoint_arguments = g_strdupv(argv);

  g_autofree gchar* quoted = runner_trace_quote_vector(self->dart_entrypoint_arguments);
  runner_trace("project-arguments %s", quoted);
}

gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  return self->dart_entrypoint_arguments;
}

const gchar* fl_dart_project_get_assets_path(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  return self->assets_path;
}
