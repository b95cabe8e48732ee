#include "base/translation.hpp"

#include <algorithm>
#include <clocale>
#include <libintl.h>

namespace vantrel {

void use_translations_from(const char* directory) {
    std::setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, directory);
    // The programs write UTF-8 whatever the locale's own character set.
    bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
}

void use_translations() { use_translations_from(VANTREL_LOCALE_DIR); }

const char* tr(const char* text) { return dgettext(TEXT_DOMAIN, text); }

const char* trn(const char* one, const char* many, unsigned long count) {
    return dngettext(TEXT_DOMAIN, one, many, count);
}

std::string fill(std::string_view text, TextValues values) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const auto value =
            std::find_if(values.begin(), values.end(), [&](const auto& pair) { return pair.first == name; });
        out.append(text.substr(at, open - at));
        if (value != values.end()) {
            out.append(value->second);
            at = close + 1;
        } else {
            // Not a name of ours: kept as written, and the search goes on after its brace.
            out += '{';
            at = open + 1;
        }
    }
    out.append(text.substr(at));
    return out;
}

std::string trf(const char* text, TextValues values) { return fill(tr(text), values); }

} // namespace vantrel
