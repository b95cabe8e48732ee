/*
 * Builds errors from the inside out and renders them as text. Each context call moves the current
 * message to the front of the causes, so the list runs from the outermost cause to the innermost,
 * and both renderings walk it in that order.
 */
#include "base/error_chain.hpp"

#include <cstdio>
#include <string_view>

namespace vantrel {

ErrorChain::ErrorChain(std::string message, std::vector<std::string> causes, std::optional<int> os_error)
    : message_(std::move(message)), causes_(std::move(causes)), os_error_(os_error) {}

ErrorChain ErrorChain::context(std::string message) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& cause : causes_) {
        causes.push_back(std::move(cause));
    }
    return ErrorChain(std::move(message), std::move(causes), os_error_);
}

// Works on a copy, so this error stays intact; the rvalue overload moves its strings out.
ErrorChain ErrorChain::context(std::string message) const& { return ErrorChain(*this).context(std::move(message)); }

namespace {

// Continuation lines of a multi-line cause line up under its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        // The indent follows a newline only, so the caller writes the first line's prefix itself.
        if (c == '\n') {
            out.append(indent);
        }
    }
}

} // namespace

std::string ErrorChain::report() const {
    std::string out = message_;
    if (causes_.empty()) {
        return out;
    }
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        char index[32];
        // Five columns for the index plus ": " make seven, the width of the indent below; change
        // both together.
        std::snprintf(index, sizeof index, "\n%5zu: ", i);
        out += index;
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

std::string ErrorChain::summary() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

} // namespace vantrel
