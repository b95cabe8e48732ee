#include <X11/Xlib.h>
#include <libintl.h>
#include <locale.h>

#include "my_application.h"

int main(int argc, char** argv) {
  // Plugins may use Xlib from their own threads; Xlib must be told before anyone opens a display.
  XInitThreads();
  // The window, its plugins and --help speak the user's language. The catalogue comes from the
  // installed locale directory, compiled in; the environment chooses only the language.
  setlocale(LC_ALL, "");
  bindtextdomain(VANTREL_TEXT_DOMAIN, VANTREL_LOCALE_DIR);
  bind_textdomain_codeset(VANTREL_TEXT_DOMAIN, "UTF-8");
  MyApplication* application = my_application_new();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
