#include "my_application.h"

#include <flutter_linux/flutter_linux.h>
#include <libintl.h>
#include <stdio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <window/window_plugin.h>

#include "generated_plugin_registrant.h"
#include "trace/runner_trace.h"

static constexpr char kApplicationId[] = "network.vantrel.vpn";
static constexpr char kWindowTitle[] = "Vantrel VPN";

// In the user's language, from the catalogue main() binds.
static const char* usage() {
  return dgettext(
      "vantrel",
      "Usage: vantrel [ARGUMENT...]\n"
      "Opens the Vantrel VPN window, or brings the open one forward.\n"
      "\n"
      "  -h, --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "\n"
      "Any other arguments go to the window's first start; a later start only brings it forward.\n"
      "\n"
      "Keys: Tab and Shift+Tab move between the controls, Space or Enter presses the focused\n"
      "control, Alt with the underlined letter presses a button, Enter elsewhere runs the main\n"
      "action, Alt+E opens or closes Details, Escape closes Details or Preferences (or puts\n"
      "aside what the window says of the last failure), Ctrl+Q quits. See vantrel(1).\n");
}

struct _MyApplication {
  GtkApplication parent_instance;

  // The first command line's arguments without the program name; NULL until one arrives.
  gchar** entrypoint_arguments;
  // Whether the emission in progress found a window already built.
  gboolean had_windows;
};

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)
#pragma GCC diagnostic pop

// GNOME Shell draws no title bar of its own for client-decorated windows, other X11 window
// managers do; so a header bar is used unless an X11 window manager of another name is known.
static gboolean use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) {
      return FALSE;
    }
  }
#else
  (void)window;
#endif
  return TRUE;
}

static void set_title_bar(GtkWindow* window) {
  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kWindowTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kWindowTitle);
  }
}

// A missing link or icon file leaves the window without an icon; nothing else depends on it.
static gboolean set_icon(gpointer data) {
  GtkWindow* window = GTK_WINDOW(data);
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  GdkPixbuf* icon = nullptr;
  if (executable != nullptr) {
    g_autofree gchar* directory = g_path_get_dirname(executable);
    g_autofree gchar* icon_path = g_build_filename(directory, "data", "flutter_assets", "assets",
                                                   "images", "icon.png", nullptr);
    icon = gdk_pixbuf_new_from_file_at_size(icon_path, 256, 256, nullptr);
  }
  if (icon != nullptr) {
    gtk_window_set_icon(window, icon);
    runner_trace("window-icon size=%dx%d", gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
    g_object_unref(icon);
  } else {
    runner_trace("window-icon size=none");
  }
  return G_SOURCE_REMOVE;
}

// The icon goes to the X server as 256 by 256 numbers, which took a few milliseconds of the
// window's start; it is set once the first frame is painted, and only for a window that is shown.
static void icon_after_paint(GdkFrameClock* clock, gpointer window) {
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(icon_after_paint), window);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, set_icon, window, g_object_unref);
}

static void icon_when_mapped(GtkWidget* window, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(icon_when_mapped),
                                       nullptr);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (clock == nullptr) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, set_icon, g_object_ref(window), g_object_unref);
    return;
  }
  g_signal_connect(clock, "after-paint", G_CALLBACK(icon_after_paint), g_object_ref(window));
}

static void my_application_startup(GApplication* application) {
  // From here on the main loop is watched for stalls, when the trace is on.
  runner_trace_watch_main_loop();
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  // Asked of GTK and not of had_windows, which only the emission hooks of a launch over D-Bus
  // refresh: an activation from inside this process must not build a second window either. A
  // launch over D-Bus that finds the window is answered by the window plugin in after_emit.
  if (gtk_application_get_windows(GTK_APPLICATION(application)) != nullptr) {
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  set_title_bar(window);
  gtk_window_set_default_size(window, 680, 580);

  g_signal_connect(window, "map", G_CALLBACK(icon_when_mapped), nullptr);

  FlDartProject* project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->entrypoint_arguments);

  FlView* view = fl_view_new(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, "#000000");
  fl_view_set_background_color(view, &background);

  // Plugins may reach for the view's native window as they register, so it is realized first.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_realize(GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));

  gtk_widget_grab_focus(GTK_WIDGET(view));

  // The window stays hidden: the interface shows it through the window plugin once it has drawn,
  // so the user never sees an empty window.
  g_object_unref(project);
}

// --help and --version are answered by the process that was started, before it looks for a
// display or for the first instance: they print and end, and no window opens anywhere. Every
// other command line goes on to the first instance as before.
static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  gint* exit_status) {
  for (gchar** argument = *arguments + ((*arguments)[0] != nullptr ? 1 : 0); *argument != nullptr;
       ++argument) {
    if (g_strcmp0(*argument, "--") == 0) {
      break;
    }
    if (g_strcmp0(*argument, "--help") == 0 || g_strcmp0(*argument, "-h") == 0) {
      fputs(usage(), stdout);
      *exit_status = 0;
      return TRUE;
    }
    if (g_strcmp0(*argument, "--version") == 0) {
      printf("vantrel %s\n", VANTREL_PACKAGE_VERSION);
      *exit_status = 0;
      return TRUE;
    }
  }
  return G_APPLICATION_CLASS(my_application_parent_class)
      ->local_command_line(application, arguments, exit_status);
}

static gint my_application_command_line(GApplication* application,
                                        GApplicationCommandLine* command_line) {
  MyApplication* self = MY_APPLICATION(application);
  // Only the first launch decides what the interface starts with; later launches just raise it.
  if (self->entrypoint_arguments == nullptr) {
    gchar** arguments = g_application_command_line_get_arguments(command_line, nullptr);
    gchar** without_program = arguments[0] != nullptr ? arguments + 1 : arguments;
    self->entrypoint_arguments = g_strdupv(without_program);
    g_strfreev(arguments);
  }
  g_application_activate(application);
  return 0;
}

static void my_application_before_emit(GApplication* application, GVariant* platform_data) {
  MyApplication* self = MY_APPLICATION(application);
  self->had_windows = gtk_application_get_windows(GTK_APPLICATION(application)) != nullptr;
  G_APPLICATION_CLASS(my_application_parent_class)->before_emit(application, platform_data);
}

static void my_application_after_emit(GApplication* application, GVariant* platform_data) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->had_windows) {
    window_plugin_activate();
  }
  G_APPLICATION_CLASS(my_application_parent_class)->after_emit(application, platform_data);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  GApplicationClass* application_class = G_APPLICATION_CLASS(klass);
  application_class->startup = my_application_startup;
  application_class->activate = my_application_activate;
  application_class->local_command_line = my_application_local_command_line;
  application_class->command_line = my_application_command_line;
  application_class->before_emit = my_application_before_emit;
  application_class->after_emit = my_application_after_emit;
  application_class->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // The program name becomes the X11 WM_CLASS and the desktop file GNOME matches the window to.
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}
