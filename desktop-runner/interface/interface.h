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
// What screen readers and GUI tests find (stable; tests rely on them). A label's accessible name
// is its visible text; its accessible description says what it is:
//   "State"          the state line; its text begins with "Ready", "Connected", "Not set up",
//                    "Not available" or "Stopping", or, in passing, "Checking", "Connecting" or
//                    "Setting up". A change of state is announced (the AT-SPI event
//                    object:announcement, with the state line's text), and the window title
//                    becomes "<product> — <state>" ("Vantrel VPN — Connected", no clock).
//   "Details"        the sentence of `vantrel-helperctl status`, or what the session does.
//   "Next steps"     what to do next, one step a line.
//   "Command"        the exact command that only an administrator or another user can run.
//   "Notice"         the outcome of the last action, and why a Core ended.
//   "Helper log"     the helper's log (a text view, also named "Helper log"); "Log status" says
//                    why it cannot be read, when it cannot.
// Buttons, by accessible name: "Set up", "Connect", "Disconnect", "Copy command", "Copy log",
// "Preferences".
//   Other windows: "Vantrel VPN Preferences" (switches "Start Vantrel VPN when I log in" and
//   "Connect when it starts"), "Quit Vantrel VPN" (the question before quitting while connected).
// The argument "--hidden" (a start at login) leaves the window hidden where a status area shows
// the app's indicator.
// Keys: the focus starts on the main action (Set up, Connect or Disconnect) and follows it until
// the person moves it; Tab and Shift+Tab walk the controls in reading order; Space and Enter
// press the focused button; Alt+S, Alt+C, Alt+D, Alt+M and Alt+L press Set up, Connect,
// Disconnect, Copy command and Copy log; Enter elsewhere runs the main action; Ctrl+Q quits;
// Ctrl+C in the log copies the selection, or the whole log when nothing is selected.
GtkWidget* vantrel_interface_main(const gchar* assets_path, gchar** arguments, FlMessenger* messenger);

G_END_DECLS
