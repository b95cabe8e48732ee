/*
 * Decodes the query string of a ping into its single parameter. The query is cut at "&" and each
 * piece at its first "=" before any percent-decoding, so an encoded "&" or "=" stays part of the
 * text.
 */
#include "service/hub/ping_query.hpp"

#include "base/utf8.hpp"

namespace vantrel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string decode_form_component(std::string_view encoded) {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
                   hex_value(encoded[i + 2]) >= 0) {
            // Both digits are known to exist and be valid here: "%41" gives 4 * 16 + 1 = 65, which
            // is "A", while a cut-off "%4" is kept as it stands.
            bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return is_utf8(bytes) ? bytes : lossy_utf8(bytes);
}

std::optional<PingParams> decode_ping_query(std::string_view query) {
    std::optional<PingParams> params;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Without "=" the whole piece is the name and the value is empty, so a bare "coreSha256"
        // still decodes, to an empty digest.
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // A second "coreSha256" is refused even when it repeats the same value.
        if (decode_form_component(name) != "coreSha256" || params) {
            return std::nullopt;
        }
        params = PingParams{decode_form_component(value)};
    }
    return params;
}

} // namespace vantrel
