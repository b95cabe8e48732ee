#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

// What the engine is to run: where the interface's assets lie and what it is started with.
G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)

// A project whose assets are "data/flutter_assets" beside the running executable.
FlDartProject* fl_dart_project_new(void);

// Keeps a copy of argv (NULL-terminated, may be NULL) for the interface's entry point.
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);

gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project);

const gchar* fl_dart_project_get_assets_path(FlDartProject* project);

G_END_DECLS
