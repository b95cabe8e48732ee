/*
 * Works through the text in alternating runs. validate_utf8 says how far the text is valid,
 * append_valid copies that part with its control characters written out, and the invalid bytes
 * behind it are written out one by one before validation starts again after them.
 */
#include "client/terminal_text.hpp"

#include "base/utf8.hpp"

namespace vantrel::client {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
}

// Valid UTF-8: only C0, DEL and the two-byte C1 sequences (C2 80 to C2 9F) need a look.
void append_valid(std::string& out, std::string_view text, LineFeeds line_feeds) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for C0 controls.
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t' && !(byte == '\n' && line_feeds == LineFeeds::Keep)) || byte == 0x7f) {
            append_byte_escape(out, byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            const auto code = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            out += HEX[code >> 4];
            out += HEX[code & 15];
            ++i;
        } else {
            out += text[i];
        }
    }
}

} // namespace

std::string escape_control_characters(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Utf8Error> error = validate_utf8(text);
        const std::size_t valid = error ? error->index : text.size();
        append_valid(out, text.substr(0, valid), line_feeds);
        text.remove_prefix(valid);
        if (!error) {
            break;
        }
        // An error without a length makes everything left invalid; text already begins at the
        // error, so its size is exactly that rest.
        const std::size_t invalid = error->length.value_or(text.size());
        for (std::size_t i = 0; i < invalid; ++i) {
            append_byte_escape(out, static_cast<unsigned char>(text[i]));
        }
        text.remove_prefix(invalid);
    }
    return out;
}

} // namespace vantrel::client
