#include "service/hub/logs.hpp"

#include <boost/circular_buffer.hpp>
#include <mutex>

#include "base/lock.hpp"

namespace vantrel {

namespace {

struct HelperLog {
    std::mutex mutex;
    // Room for exactly MAX_LOG_LINES, so steady-state appends never allocate queue storage.
    boost::circular_buffer<std::string> lines{MAX_LOG_LINES};
};

// Created on first use, by the first append or snapshot, and never destroyed: a detached
// stderr reader may still be logging a Core's last lines while the process exits.
HelperLog& LOGS() {
    static HelperLog* log = new HelperLog;
    return *log;
}

} // namespace

void log_message(std::string line) {
    HelperLog& log = LOGS();
    std::string evicted;
    {
        auto lock = lock_surviving_poison(log.mutex);
        if (log.lines.full()) {
            // The oldest line is freed after the lock is released.
            evicted = std::move(log.lines.front());
        }
        log.lines.push_back(std::move(line));
    }
}

std::vector<std::string> snapshot_logs() {
    HelperLog& log = LOGS();
    auto lock = lock_surviving_poison(log.mutex);
    return std::vector<std::string>(log.lines.begin(), log.lines.end());
}

std::string joined_logs() {
    HelperLog& log = LOGS();
    auto lock = lock_surviving_poison(log.mutex);
    std::size_t size = 0;
    for (const auto& line : log.lines) {
        size += line.size() + 1;
    }
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        if (i > 0) {
            body += '\n';
        }
        body += log.lines[i];
    }
    return body;
}

} // namespace vantrel
