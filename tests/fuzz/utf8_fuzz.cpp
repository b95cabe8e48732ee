// UTF-8 helpers against a plain reference decoder: where the first invalid sequence starts and
// how long it is, the lossy conversion and the White_Space trimming.
#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

using vantrel::Utf8Error;

// Decodes by code point ranges rather than by lead-byte tables: a sequence is valid when it
// decodes to a scalar value that needs exactly its length. The maximal subpart is the longest
// prefix that is still the start of some valid sequence.
bool could_start_valid(std::string_view prefix) {
    // Try every completion of the prefix with continuation bytes and see whether one decodes.
    const auto lead = static_cast<unsigned char>(prefix[0]);
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (width == 0 || prefix.size() > width) {
        return false;
    }
    for (std::size_t k = 1; k < prefix.size(); ++k) {
        if ((static_cast<unsigned char>(prefix[k]) & 0xC0) != 0x80) {
            return false;
        }
    }
    // The smallest and largest code points this prefix can still become.
    std::uint32_t low = lead & (0x7Fu >> (width == 1 ? 0 : width));
    std::uint32_t high = low;
    for (std::size_t k = 1; k < width; ++k) {
        const std::uint32_t bits = k < prefix.size() ? static_cast<unsigned char>(prefix[k]) & 0x3Fu : 0;
        low = (low << 6) | bits;
        high = (high << 6) | (k < prefix.size() ? bits : 0x3Fu);
    }
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Some value in [low, high] is at least the minimum, at most 0x10FFFF and not a surrogate.
    const std::uint32_t from = std::max(low, minimum[width]);
    const std::uint32_t to = std::min<std::uint32_t>(high, 0x10FFFF);
    if (from > to) {
        return false;
    }
    const bool all_surrogates = from >= 0xD800 && to <= 0xDFFF;
    return !all_surrogates;
}

std::optional<Utf8Error> reference_validate(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = 1;
        while (at + length < bytes.size() && length < 4 && could_start_valid(bytes.substr(at, length + 1))) {
            ++length;
        }
        if (!could_start_valid(bytes.substr(at, 1))) {
            return Utf8Error{at, 1};
        }
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (length == width) {
            at += width;
            continue;
        }
        if (at + length == bytes.size()) {
            return Utf8Error{at, std::nullopt};
        }
        return Utf8Error{at, length};
    }
    return std::nullopt;
}

bool starts_with_white_space(std::string_view text) {
    return !text.empty() && vantrel::trim_leading_white_space(text).size() != text.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes = vantrel::fuzz::as_text(data, size);

    const auto error = vantrel::validate_utf8(bytes);
    FUZZ_CHECK(error == reference_validate(bytes));
    FUZZ_CHECK(vantrel::is_utf8(bytes) == !error.has_value());
    if (error) {
        (void)vantrel::utf8_error_text(*error);
    }

    const std::string lossy = vantrel::lossy_utf8(bytes);
    FUZZ_CHECK(vantrel::is_utf8(lossy));
    if (!error) {
        FUZZ_CHECK(lossy == bytes);
    } else {
        // Everything before the first invalid sequence is kept, then one replacement character.
        FUZZ_CHECK(lossy.compare(0, error->index, bytes.substr(0, error->index)) == 0);
        FUZZ_CHECK(lossy.compare(error->index, 3, "\xEF\xBF\xBD") == 0);
    }

    const std::string_view trimmed = vantrel::trim_white_space(bytes);
    FUZZ_CHECK(trimmed.data() >= bytes.data() && trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
    FUZZ_CHECK(!starts_with_white_space(trimmed));
    FUZZ_CHECK(vantrel::trim_white_space(trimmed) == trimmed);
    const std::string_view leading = vantrel::trim_leading_white_space(bytes);
    FUZZ_CHECK(leading.data() + leading.size() == bytes.data() + bytes.size());
    FUZZ_CHECK(leading.substr(0, trimmed.size()) == trimmed);
    return 0;
}
