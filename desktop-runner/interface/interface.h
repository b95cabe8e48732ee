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
//   "State"          the state line: "Disconnected", "Connected · 0:04", "Connection lost",
//                    "Not set up", "Not available", or, in passing, "Checking…", "Setting up…",
//                    "Starting the service…", "Connecting…" or "Disconnecting…". A change of state
//                    is announced (the AT-SPI event object:announcement, with the state line's
//                    text), and the window title becomes "<product> — <state>" ("Vantrel VPN —
//                    Connected", no clock). An icon and the colour say what it means.
//   "Notice"         one sentence: the cause, or what comes next.
//   "Command"        a command to run in a terminal, when the window cannot act itself.
//   "Details"        inside the "Details" expander: the sentence of `vantrel-helperctl status`,
//                    its next steps, PIDs, paths and the helper's own words.
//   "Helper log"     the helper's log (a text view, also named "Helper log"), each line after
//                    the time the window received it; "Log status" says, when it cannot be
//                    read or saved, so in a sentence, with the program's reason in its tooltip.
// The one Cancel stops a connection under way, Set up while its password dialog is open, or the
// attempts to connect again after a drop (its tooltip and accessible description say which).
// Buttons, by accessible name: "Set up", "Connect", "Disconnect", "Cancel" (one of them at a
// time), "Copy command", "Copy details", "Copy log", "Save log…", "Preferences". A copy shows
// "Copied" for a moment on its button.
//   Other windows: "Vantrel VPN Preferences" (switches "Start Vantrel VPN when I log in" and
//   "Connect when it starts"), "Quit Vantrel VPN" (the question before quitting while connected).
// The argument "--hidden" (a start at login) leaves the window hidden where a status area shows
// the app's indicator.
// Keys: the focus starts on the main action and follows it until the person moves it; Tab and
// Shift+Tab walk the controls in reading order; Space and Enter press the focused button; Alt+S,
// Alt+C, Alt+A, Alt+D press Set up, Connect, Cancel, Disconnect; Alt+E opens or closes Details,
// Escape closes them (else puts aside the last failure); Alt+M, Alt+Y, Alt+L copy the command,
// the details, the log; Alt+V saves the log; Enter elsewhere runs the main action; Ctrl+Q quits;
// Ctrl+C in the log copies the selection, or the whole log when nothing is selected.
GtkWidget* vantrel_interface_main(const gchar* assets_path, gchar** arguments, FlMessenger* messenger);

G_END_DECLS
