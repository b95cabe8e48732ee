/*
 * Finds message boundaries in raw HTTP/1.1 bytes, for replies by parsing the head and for requests
 * by looking for the blank line alone. The reply side keeps no state: the caller passes its whole
 * buffer again after each read and removes the framed bytes itself. The request side carries up to
 * three bytes between calls in a string the caller owns, one string per stream.
 */
#include "framing.hpp"

#include <charconv>

namespace vantrel::bench {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// An empty optional means "read more and call again", while an error is final, as more bytes would
// not mend it. Nothing in the head is judged before its blank line has arrived.
tl::expected<std::optional<FramedResponse>, std::string> frame_response(std::string_view data) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view head = data.substr(0, head_end);
    // A head that is only a status line has no line break, so this is npos: substr then takes the
    // whole head, and the header loop below gets nothing to walk.
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ') {
        return tl::unexpected<std::string>("not an HTTP status line: " + std::string(status_line.substr(0, 40)));
    }
    FramedResponse framed;
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; the length check of 12 above keeps
    // this in range.
    auto status_text = status_line.substr(9, 3);
    if (std::from_chars(status_text.data(), status_text.data() + 3, framed.status).ec != std::errc()) {
        return tl::unexpected<std::string>("bad status code: " + std::string(status_line));
    }

    // Kept apart from zero: "Content-Length: 0" is a complete reply with an empty body, a missing
    // header is an error. If the header is repeated, the last one counts.
    std::optional<std::size_t> length;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return tl::unexpected<std::string>("header line without a colon");
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimmed(line.substr(colon + 1));
        if (equals_ignoring_case(name, "content-length")) {
            std::size_t parsed = 0;
            auto [end_ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // Both tests are needed: "5x" parses as 5 without an error code but leaves the x, and
            // a number too large for size_t sets the code.
            if (ec != std::errc() || end_ptr != value.data() + value.size()) {
                return tl::unexpected<std::string>("bad Content-Length: " + std::string(value));
            }
            length = parsed;
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            return tl::unexpected<std::string>("chunked responses are not expected here");
        } else if (equals_ignoring_case(name, "connection")) {
            framed.closes = equals_ignoring_case(value, "close");
        }
    }
    if (!length) {
        return tl::unexpected<std::string>("response without Content-Length");
    }
    framed.body_offset = head_end + 4;
    framed.size = framed.body_offset + *length;
    // Bytes beyond the size are fine, they belong to the next reply. With a 64-byte head and a
    // length of 5, 68 bytes are too few and 69 are enough.
    if (data.size() < framed.size) {
        return std::nullopt;
    }
    return framed;
}

std::size_t count_request_ends(std::string_view chunk, std::string& tail) {
    static constexpr std::string_view END = "\r\n\r\n";
    // The kept tail is shorter than a terminator, so no terminator counted before lies in it
    // whole; one that straddles the tail and this chunk is counted now.
    std::string joined;
    joined.reserve(tail.size() + chunk.size());
    joined.append(tail).append(chunk);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = joined.find(END, at)) != std::string::npos; at += END.size()) {
        ++count;
    }
    // After "...x\r\n\r" the tail is "\r\n\r", and a next chunk starting with "\n" completes the
    // terminator. A joined text of three bytes or fewer is kept whole, so very small chunks add
    // up.
    tail = joined.size() > 3 ? joined.substr(joined.size() - 3) : joined;
    return count;
}

} // namespace vantrel::bench
