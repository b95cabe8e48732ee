// The ping query decoder: its output is always UTF-8, and a digest written as a form-encoded
// query reads back unchanged.
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/hub/ping_query.hpp"

namespace {

std::string form_encoded(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative and shifting it would index
        // outside hex; as unsigned it gives 12 and 3, hence "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view query = vantrel::fuzz::as_text(data, size);

    FUZZ_CHECK(vantrel::is_utf8(vantrel::decode_form_component(query)));
    auto params = vantrel::decode_ping_query(query);
    if (params) {
        FUZZ_CHECK(vantrel::is_utf8(params->core_sha256));
        // Exactly one piece names the digest.
        FUZZ_CHECK(query.find("coreSha256") != std::string_view::npos || query.find('%') != std::string_view::npos);
    }

    // Decoded text is always UTF-8, so other bytes could not come back unchanged.
    if (vantrel::is_utf8(query)) {
        // The extra "&" signs add empty pieces that the decoder has to skip. An "&", "=" or "%"
        // inside the value is escaped, so it cannot split the piece or be decoded twice.
        const std::string encoded = "&coreSha256=" + form_encoded(query) + "&&";
        auto round_trip = vantrel::decode_ping_query(encoded);
        FUZZ_CHECK(round_trip && round_trip->core_sha256 == query);
        // The trailing "&&" makes the appended text a piece of its own, so this is a second
        // digest, which must be refused even though each is well formed alone.
        FUZZ_CHECK(!vantrel::decode_ping_query(encoded + "coreSha256=x"));
    }
    return 0;
}
