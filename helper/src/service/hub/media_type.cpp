/*
 * Decides whether a Content-Type value names JSON by walking the text once, left to right, with a
 * small cursor. After a check of the characters, the walk reads type, slash and subtype, then any
 * parameters, and succeeds only if it ends exactly at the end of the text. The cursor's methods
 * share one position and leave it where they stopped, so the order of calls is the grammar.
 */
#include "service/hub/media_type.hpp"

#include "service/hub/client_guard.hpp"

namespace vantrel {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    // Has no bounds check, so done() must be tested first.
    char peek() const { return text_[at_]; }
    void skip_blanks() {
        while (!done() && (peek() == ' ' || peek() == '\t')) {
            ++at_;
        }
    }
    bool take(char c) {
        if (!done() && peek() == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Takes the longest run of token characters, which may be empty; a caller that needs a name
    // has to check for that.
    std::string_view token() {
        std::size_t start = at_;
        while (!done() && is_token_char(peek())) {
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }
    bool quoted_string() {
        if (!take('"')) {
            return false;
        }
        while (!done()) {
            char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string. With nothing after the backslash the string is unterminated.
                if (done()) {
                    return false;
                }
                ++at_;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Folds only `token`, so `lower` must already be in lower case.
bool equals_lower(std::string_view token, std::string_view lower) {
    if (token.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_json_media_type(std::string_view value) {
    if (!is_visible_header_value(value)) {
        return false;
    }
    Cursor cursor(value);
    cursor.skip_blanks();
    std::string_view type = cursor.token();
    if (!cursor.take('/')) {
        return false;
    }
    std::string_view subtype = cursor.token();
    if (!equals_lower(type, "application") || !equals_lower(subtype, "json")) {
        return false;
    }
    cursor.skip_blanks();
    while (cursor.take(';')) {
        cursor.skip_blanks();
        // A trailing semicolon is accepted, as in "application/json; ", but "application/json;;"
        // fails below on the empty parameter name.
        if (cursor.done()) {
            break;
        }
        // Blanks around "=" are not skipped, so "charset =utf-8" is refused.
        if (cursor.token().empty() || !cursor.take('=')) {
            return false;
        }
        if (!cursor.done() && cursor.peek() == '"') {
            if (!cursor.quoted_string()) {
                return false;
            }
        } else if (cursor.token().empty()) {
            return false;
        }
        cursor.skip_blanks();
    }
    // Text left after the last parameter, as in "application/json x", makes the result false.
    return cursor.done();
}

} // namespace vantrel
