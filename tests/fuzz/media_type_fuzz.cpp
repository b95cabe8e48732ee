// The media-type check: only visible ASCII that begins with the JSON type is accepted, and
// ASCII case never changes the answer.
#include <string>

#include "fuzz_check.hpp"
#include "service/hub/client_guard.hpp"
#include "service/hub/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view value = vantrel::fuzz::as_text(data, size);
    const bool json = vantrel::is_json_media_type(value);
    std::string upper(value);
    std::string lower(value);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] >= 'a' && value[i] <= 'z') {
            upper[i] = static_cast<char>(value[i] - 32);
        }
        if (value[i] >= 'A' && value[i] <= 'Z') {
            lower[i] = static_cast<char>(value[i] + 32);
        }
    }
    FUZZ_CHECK(vantrel::is_json_media_type(upper) == json);
    FUZZ_CHECK(vantrel::is_json_media_type(lower) == json);
    if (json) {
        FUZZ_CHECK(vantrel::is_visible_header_value(value));
        const std::size_t start = lower.find_first_not_of(" \t");
        FUZZ_CHECK(lower.compare(start, 16, "application/json") == 0);
        // Parameters may follow, but nothing else.
        const char next = lower.size() > start + 16 ? lower[start + 16] : ';';
        FUZZ_CHECK(next == ';' || next == ' ' || next == '\t');
    }
    return 0;
}
