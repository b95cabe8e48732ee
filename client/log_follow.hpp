#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::client {

// The lines of a logs reply: the helper joins its lines with single line feeds.
std::vector<std::string> split_log(const std::string& body);

struct LogNews {
    std::vector<std::string> lines;
    // The log is not a continuation of the earlier one: the helper restarted in between.
    bool restarted = false;
};

// The lines of `now` that `before` did not show. The helper keeps its last `capacity` lines: until
// the ring is full, a later snapshot begins with the earlier one (unless the helper restarted,
// and then everything is new); once full, the oldest lines drop out, and the longest tail of
// `before` that begins `now` is what both share. Lines that repeat exactly in a full ring make
// that overlap ambiguous; the longest one is taken, so nothing is printed twice.
LogNews unseen_lines(const std::vector<std::string>& before, const std::vector<std::string>& now, std::size_t capacity);

} // namespace vantrel::client
