#include <X11/Xlib.h>

#include "my_application.h"

int main(int argc, char** argv) {
  // Plugins may use Xlib from their own threads; Xlib must be told before anyone opens a display.
  XInitThreads();
  MyApplication* application = my_application_new();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
