#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

// The one gettext domain of every program in the package.
inline constexpr char TEXT_DOMAIN[] = "vantrel";

// From here on this process speaks the user's language: the locale comes from the environment
// (LANG, LC_*, LANGUAGE), the catalogue from the installed locale directory. That directory is
// compiled in and never taken from the environment, since vantrel-helperctl also runs as root
// for the package's scripts.
void use_translations();
// As use_translations, with the catalogues under `directory` (a build tree's, for tests).
void use_translations_from(const char* directory);

// The text in the user's language, or the text itself when there is no translation.
[[gnu::format_arg(1)]] const char* tr(const char* text);

// "1 second" or "5 seconds": the form for `count` in the user's language.
const char* trn(const char* one, const char* many, unsigned long count);

// Marks a text for translation where it is written (in a table, say); tr() translates it where it
// is used.
constexpr const char* N_(const char* text) { return text; }

using TextValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// tr(text) with each "{name}" replaced by its value. The names are replaced here, never by a
// printf, so a translation that drops, repeats or misspells one cannot read past its values;
// the build's check makes sure every translation keeps the names of its original.
std::string trf(const char* text, TextValues values);
// The same replacement without translation.
std::string fill(std::string_view text, TextValues values);

} // namespace vantrel
