#pragma once

#include <string>
#include <string_view>

namespace vantrel::client {

enum class LineFeeds { Escape, Keep };

// `text` made safe to show on a terminal: what a terminal would act on instead of showing is
// written out. C0 controls (but tab, and line feeds with LineFeeds::Keep) and DEL become "\xNN",
// C1 controls (U+0080 to U+009F) "\u00NN", and each byte that is not part of UTF-8 "\xNN".
// Everything else, backslashes included, passes as it is.
std::string escape_control_characters(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

} // namespace vantrel::client
