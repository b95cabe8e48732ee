/*
 * Splits text into lines without copying, so the returned views are valid only while the caller's
 * text lives.
 */
#include "base/text_lines.hpp"

namespace vantrel {

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\n\nb\n" gives "a", "" and "b"; the final newline starts no further line.
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace vantrel
