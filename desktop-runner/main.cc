#include <X11/Xlib.h>
#include <fontconfig/fontconfig.h>

#include "my_application.h"

// Pango loads the font configuration on a thread of its own only when the first text is laid
// out, while the window is being realized, and the main loop then waits for it. Begun here, it is
// done by the time GTK has opened the display; FcInit may be called from any thread, and Pango's
// own call then finds the configuration loaded.
static gpointer load_font_configuration(gpointer) {
  FcInit();
  return nullptr;
}

int main(int argc, char** argv) {
  g_thread_unref(g_thread_new("font-config", load_font_configuration, nullptr));
  // Plugins may use Xlib from their own threads; Xlib must be told before anyone opens a display.
  XInitThreads();
  MyApplication* application = my_application_new();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
