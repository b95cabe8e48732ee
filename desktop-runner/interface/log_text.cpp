/*
 * Turns one raw log line into text a GTK view accepts, in a single pass that copies good
 * characters, swaps bad ones for U+FFFD and stops once the output is long enough.
 */
#include "log_text.hpp"

#include <glib.h>

#include "base/translation.hpp"

namespace vantrel::interface {

namespace {

constexpr std::string_view REPLACEMENT = "\uFFFD";

} // namespace

std::string shown_line(std::string_view raw) {
    std::string text;
    text.reserve(std::min(raw.size(), SHOWN_LINE_BYTES) + 40);
    std::size_t at = 0;
    // The limit counts output bytes, and a replaced byte grows to three, so a line of 2000 NULs
    // stops after 1366 of them.
    while (at < raw.size() && text.size() < SHOWN_LINE_BYTES) {
        const auto byte = static_cast<unsigned char>(raw[at]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                text += REPLACEMENT;
            } else {
                text += raw[at];
            }
            ++at;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(raw.data() + at, static_cast<gssize>(raw.size() - at));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            text += REPLACEMENT;
            // Skips one byte only, so a good character right after a broken sequence survives.
            ++at;
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
        if (c < 0xa0) {
            // The C1 controls are as invisible as the C0 ones.
            text += REPLACEMENT;
        } else {
            text.append(raw.substr(at, length));
        }
        at += length;
    }
    if (at < raw.size()) {
        text += trf("… [{count} more bytes not shown]", {{"count", std::to_string(raw.size() - at)}});
    }
    return text;
}

} // namespace vantrel::interface
