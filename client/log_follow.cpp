/*
 * Splits a log snapshot into lines and finds what a later snapshot adds, by comparing beginnings
 * while the ring has room and overlaps once it is full.
 */
#include "client/log_follow.hpp"

#include <algorithm>

namespace vantrel::client {

std::vector<std::string> split_log(const std::string& body) {
    std::vector<std::string> lines;
    if (body.empty()) {
        return lines;
    }
    std::size_t start = 0;
    // A final line feed yields a last, empty line: "a\n" becomes "a" and "".
    while (true) {
        std::size_t end = body.find('\n', start);
        lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

LogNews unseen_lines(const std::vector<std::string>& before, const std::vector<std::string>& now,
                     std::size_t capacity) {
    if (now.size() < capacity) {
        // The size check must come first, or std::equal would read past the end of `now`.
        const bool continues = now.size() >= before.size() && std::equal(before.begin(), before.end(), now.begin());
        if (!continues) {
            return {now, true};
        }
        return {std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end()), false};
    }
    // With capacity 3, "a b c" followed by "b c d" fails at 3 shared lines and matches at 2,
    // leaving "d".
    for (std::size_t shared = std::min(before.size(), now.size()); shared > 0; --shared) {
        if (std::equal(before.end() - static_cast<std::ptrdiff_t>(shared), before.end(), now.begin())) {
            return {std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(shared), now.end()), false};
        }
    }
    // Either more lines came than the ring holds, or the helper restarted and filled it: the
    // two cannot be told apart.
    return {now, false};
}

} // namespace vantrel::client
