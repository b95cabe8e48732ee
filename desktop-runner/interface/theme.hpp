#pragma once

namespace vantrel::interface {

// The window's look, once per process: the interface's own style sheet, in the colours of the
// desktop's theme (its accent included), and the desktop's light or dark preference, followed
// as it changes.
void install_theme();

} // namespace vantrel::interface
