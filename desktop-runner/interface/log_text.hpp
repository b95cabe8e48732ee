#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::interface {

// The longest a line of the helper's log is shown, in bytes, before a mark that says how much
// was left out: the helper keeps lines of up to 64 KiB, which nobody reads in a pane and which
// make the text view slow.
inline constexpr std::size_t SHOWN_LINE_BYTES = 4096;

// A line as the window may show it: valid UTF-8 (GTK refuses anything else, a NUL included),
// with every byte that is not and every control character but the tab replaced by U+FFFD, cut
// after SHOWN_LINE_BYTES with "… [N more bytes not shown]".
std::string shown_line(std::string_view raw);

} // namespace vantrel::interface
