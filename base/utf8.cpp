#include "base/utf8.hpp"

#include <cstdint>

namespace vantrel {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The valid range of the second byte for a lead byte, per Unicode table 3-7.
bool second_byte_fits(unsigned char lead, unsigned char second) {
    switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
    }
}

std::size_t sequence_width(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Checks the sequence at `at`. Returns its width when valid, or the error found there.
struct Step {
    std::size_t width;
    std::optional<Utf8Error> error;
};

Step check_sequence(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    const std::size_t width = sequence_width(lead);
    if (width == 1) {
        return {1, std::nullopt};
    }
    if (width == 0) {
        return {0, Utf8Error{at, 1}};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (at + k >= bytes.size()) {
            return {0, Utf8Error{at, std::nullopt}};
        }
        const bool fits = k == 1 ? second_byte_fits(lead, byte(at + k)) : is_continuation(byte(at + k));
        if (!fits) {
            return {0, Utf8Error{at, k}};
        }
    }
    return {width, std::nullopt};
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t width) {
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (width) {
    case 1: return byte(at);
    case 2: return ((byte(at) & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    case 3: return ((byte(at) & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
    default:
        return ((byte(at) & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
               (byte(at + 3) & 0x3F);
    }
}

} // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII are the common case; skip them a byte at a time without the full check.
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        Step step = check_sequence(bytes, at);
        if (step.error) {
            return step.error;
        }
        at += step.width;
    }
    return std::nullopt;
}

bool is_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

std::string utf8_error_text(const Utf8Error& error) {
    if (error.length) {
        return "invalid utf-8 sequence of " + std::to_string(*error.length) + " bytes from index " +
               std::to_string(error.index);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.index);
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto error = validate_utf8(bytes);
        if (!error) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, error->index));
        out.append(replacement);
        bytes.remove_prefix(error->length ? error->index + *error->length : bytes.size());
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_leading_white_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        Step step = check_sequence(text, at);
        if (step.error || !is_white_space(decode_at(text, at, step.width))) {
            break;
        }
        at += step.width;
    }
    return text.substr(at);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_leading_white_space(text);
    // Walk back over trailing white space: find each character's start by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        Step step = check_sequence(text, start);
        if (step.error || start + step.width != end || !is_white_space(decode_at(text, start, step.width))) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

} // namespace vantrel
