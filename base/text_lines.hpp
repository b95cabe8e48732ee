#pragma once

#include <string_view>
#include <vector>

namespace vantrel {

// The lines of `text`: each ends at an LF, and a CR right before that LF belongs to the line
// ending. Text after the last LF is a last line when it is not empty.
std::vector<std::string_view> text_lines(std::string_view text);

} // namespace vantrel
