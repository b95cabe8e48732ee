#pragma once

// The message channels between the view, the window plugin and the interface.

// The window plugin shows the window when it gets "show" here: from the interface once it wants
// the window, or from the view when there is no interface.
#define VANTREL_WINDOW_CHANNEL "vantrel/window"
// The view tells the interface here that its first frame is on screen ("first-frame").
#define VANTREL_LIFECYCLE_CHANNEL "vantrel/lifecycle"
