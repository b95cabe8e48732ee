#include "service/hub/logs.hpp"

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/lock.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

struct HelperLog {
    std::mutex mutex;
    // Room for exactly MAX_LOG_LINES, so steady-state appends never allocate queue storage.
    boost::circular_buffer<std::string> lines{MAX_LOG_LINES};
    // Counts the appends. The logs endpoint is read far more often than the log changes, so
    // its body is joined once per change and kept with the generation it was joined at.
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> joined;
    std::uint64_t joined_generation = 0;
};

// Created on first use, by the first append or snapshot, and never destroyed: a detached
// stderr reader may still be logging a Core's last lines while the process exits.
HelperLog& LOGS() {
    static HelperLog* log = new HelperLog;
    return *log;
}

// Cuts `line` to MAX_CORE_LINE bytes at the start of a character (a UTF-8 line stays UTF-8)
// and marks it with what was cut, `dropped` included.
void cut_to_limit(std::string& line, std::uint64_t dropped) {
    if (line.size() <= MAX_CORE_LINE && dropped == 0) {
        return;
    }
    std::size_t keep = std::min(line.size(), MAX_CORE_LINE);
    if (keep < line.size()) {
        // Back to the first byte of the character that does not fit whole.
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xc0) == 0x80) {
            --keep;
        }
    }
    const std::uint64_t cut = (line.size() - keep) + dropped;
    line.resize(keep);
    line.shrink_to_fit();
    line += cut_marker(cut);
}

void append_line(std::string line) {
    HelperLog& log = LOGS();
    std::string evicted;
    {
        auto lock = lock_surviving_poison(log.mutex);
        if (log.lines.full()) {
            // The oldest line is freed after the lock is released.
            evicted = std::move(log.lines.front());
        }
        log.lines.push_back(std::move(line));
        ++log.generation;
    }
}

// The entry is encoded before the line moves into the ring and sent after the ring's lock is
// released: a slow journal never holds up a reader of the ring.
void append_and_send(std::string line, LogPriority priority, std::optional<pid_t> core_pid) {
    std::string entry = journal_enabled() ? journal_entry(line, priority, core_pid) : std::string();
    append_line(std::move(line));
    if (!entry.empty()) {
        send_to_journal(entry);
    }
}

} // namespace

void log_message(std::string line, LogPriority priority) {
    cut_to_limit(line, 0);
    append_and_send(std::move(line), priority, std::nullopt);
}

std::string cut_marker(std::uint64_t cut_bytes) {
    return " \xe2\x80\xa6 [cut " + std::to_string(cut_bytes) + " bytes]";
}

void log_core_line(std::string line, pid_t core_pid, std::uint64_t dropped) {
    if (!is_utf8(line)) {
        line = lossy_utf8(line);
    }
    cut_to_limit(line, dropped);
    append_and_send(std::move(line), LogPriority::Info, core_pid);
}

void log_core_stopped_on_shutdown(pid_t core_pid, std::string_view session_id) {
    if (!journal_enabled()) {
        return;
    }
    const std::string line = "Helper stopped the Core (pid " + std::to_string(core_pid) + ", session " +
                             std::string(session_id) + ") because the service is stopping";
    send_to_journal(journal_entry(line, LogPriority::Notice, std::nullopt));
}

std::vector<std::string> snapshot_logs() {
    HelperLog& log = LOGS();
    auto lock = lock_surviving_poison(log.mutex);
    return std::vector<std::string>(log.lines.begin(), log.lines.end());
}

std::shared_ptr<const std::string> shared_logs() {
    HelperLog& log = LOGS();
    std::shared_ptr<const std::string> joined;
    {
        auto lock = lock_surviving_poison(log.mutex);
        if (!log.joined || log.joined_generation != log.generation) {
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
            log.joined = std::make_shared<const std::string>(std::move(body));
            log.joined_generation = log.generation;
        }
        joined = log.joined;
    }
    return joined;
}

std::string joined_logs() { return *shared_logs(); }

} // namespace vantrel
