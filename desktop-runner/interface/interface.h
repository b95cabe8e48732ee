#pragma once

#include <flutter_linux/fl_messenger.h>
#include <gtk/gtk.h>

G_BEGIN_DECLS

// The interface's one entry point, which the embedder looks up by this name in the running
// program and calls once per view: it gets the interface's assets, the arguments the application
// was first started with (NULL-terminated, may be NULL) and the messenger to the plugins, and
// returns the widgets it draws into. When the embedder reports the first frame on
// "vantrel/lifecycle", the interface asks the window plugin to show the window.
//
// What screen readers and GUI tests find, by accessible name (stable; tests rely on them):
//   "State"          the state line; its text begins with "Ready", "Connected", "Not set up",
//                    "Not available" or "Stopping", or, in passing, "Checking", "Connecting" or
//                    "Setting up".
//   "Details"        the sentence of `vantrel-helperctl status`, or what the session does.
//   "Next steps"     what to do next, one step a line.
//   "Command"        the exact command that only an administrator or another user can run.
//   "Notice"         the outcome of the last action, and why a Core ended.
//   "Set up", "Connect", "Disconnect", "Copy command", "Copy log", "Preferences"   the buttons.
//   Other windows: "Vantrel VPN Preferences" (switches "Start Vantrel VPN when I log in" and
//   "Connect when it starts"), "Quit Vantrel VPN" (the question before quitting while connected).
//   "Helper log"     the helper's log; "Log status" says why it cannot be read, when it cannot.
// The argument "--hidden" (a start at login) leaves the window hidden where a status area shows
// the app's indicator.
// Keys: Enter runs the main action (Set up, Connect or Disconnect), Ctrl+Q quits, Ctrl+C in the
// log copies the selection, or the whole log when nothing is selected.
GtkWidget* vantrel_interface_main(const gchar* assets_path, gchar** arguments, FlMessenger* messenger);

G_END_DECLS
