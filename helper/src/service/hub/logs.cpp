#include "service/hub/logs.hpp"

#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "base/lock.hpp"
#include "base/utf8.hpp"

namespace vantrel {

namespace {

struct HelperLog {
    std::mutex mutex;
    // Room for exactly MAX_LOG_LINES, so steady-state appends never allocate queue storage.
    // Each line is immutable and shared with every reply that sends it, so the replies to any
    // number of readers, of this version of the log or of earlier ones, hold each line once.
    boost::circular_buffer<SharedLine> lines{MAX_LOG_LINES};
    // The logs endpoint is read far more often than the log changes, so its list of lines is
    // made once per change and kept until the next append.
    std::shared_ptr<const SharedLines> joined;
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
    SharedLine shared;
    try {
        shared = std::make_shared<const std::string>(std::move(line));
    } catch (const std::bad_alloc&) {
        // Logging never fails towards the caller: a line there is no memory for is lost.
        return;
    }
    // The oldest line and the list of lines the append outdates are freed after the lock is
    // released, unless a reply still sends them.
    SharedLine evicted;
    std::shared_ptr<const SharedLines> outdated;
    {
        auto lock = lock_surviving_poison(log.mutex);
        if (log.lines.full()) {
            evicted = std::move(log.lines.front());
        }
        log.lines.push_back(std::move(shared));
        outdated = std::move(log.joined);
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
    std::vector<std::string> lines;
    lines.reserve(log.lines.size());
    for (const SharedLine& line : log.lines) {
        lines.push_back(*line);
    }
    return lines;
}

std::shared_ptr<const SharedLines> shared_logs() {
    HelperLog& log = LOGS();
    std::shared_ptr<const SharedLines> joined;
    {
        auto lock = lock_surviving_poison(log.mutex);
        if (!log.joined) {
            // Only references to the lines: the list costs a pointer a line, whatever the lines
            // hold.
            auto fresh = std::make_shared<SharedLines>();
            fresh->lines.assign(log.lines.begin(), log.lines.end());
            for (const SharedLine& line : fresh->lines) {
                fresh->size += line->size();
            }
            fresh->size += fresh->lines.empty() ? 0 : fresh->lines.size() - 1;
            log.joined = std::move(fresh);
        }
        joined = log.joined;
    }
    return joined;
}

std::string joined_logs() { return ReplyText(shared_logs()).str(); }

} // namespace vantrel
