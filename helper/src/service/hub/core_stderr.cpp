#include "service/hub/core_stderr.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "base/system.hpp"
#include "service/hub/core_supervisor.hpp"
#include "service/hub/logs.hpp"

namespace vantrel {

namespace {

// Notices the Core's end while its standard error is still open, and after: a descendant that
// inherited the stream may hold it long after the Core has gone, and a Core that closed the
// stream may run on. The handle, a pidfd of this reader's Core, becomes readable once that very
// process has ended, and the end is reported to the supervisor once.
class CoreEndWatch {
public:
    CoreEndWatch(std::string session_id, pid_t core_pid, UniqueFd core_handle)
        : session_id_(std::move(session_id)), core_pid_(core_pid), core_end_(std::move(core_handle)) {}

    // Returns once `fd` has data, end of stream or an error for the next read to find, or once
    // the Core's end has been reported; a failing poll leaves the waiting to that read.
    void wait_for_output(int fd) {
        if (reported_) {
            return;
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {core_end_.get(), POLLIN, 0}};
        // The Core's last lines come before the line about its end.
        if (sys::poll(watched, -1) && watched[0].revents == 0) {
            report_end();
        }
    }

    // Waits until the Core has ended: one killed from outside later must still have what it
    // started ended. A stop or start ends it too, which the handle reports the same way. A
    // failing poll ends the watch and leaves the Core to a stop or start.
    void wait_for_end() {
        pollfd watched[1] = {{core_end_.get(), POLLIN, 0}};
        if (!reported_ && sys::poll(watched, -1)) {
            report_end();
        }
    }

private:
    void report_end() {
        MANAGED_CORE().core_ended(session_id_, core_pid_);
        reported_ = true;
        core_end_.reset();
    }

    std::string session_id_;
    pid_t core_pid_;
    UniqueFd core_end_;
    bool reported_ = false;
};

// The line being read: its first MAX_CORE_LINE bytes and a count of the rest, which is never
// kept, so that one endless line holds no more memory than a long one.
class LineInProgress {
public:
    void append(std::string_view bytes) {
        if (bytes.empty()) {
            return;
        }
        const std::size_t room = MAX_CORE_LINE - std::min(kept_.size(), MAX_CORE_LINE);
        kept_.append(bytes.substr(0, room));
        if (bytes.size() > room) {
            dropped_ += bytes.size() - room;
            dropped_cr_ = bytes.back() == '\r';
        }
    }

    bool empty() const { return kept_.empty() && dropped_ == 0; }

    // Logs the line without its line end ("\r\n" or "\n") and starts the next one.
    void log_ended_by_newline(pid_t core_pid) {
        if (dropped_ > 0 && dropped_cr_) {
            --dropped_;
        } else if (dropped_ == 0 && !kept_.empty() && kept_.back() == '\r') {
            kept_.pop_back();
        }
        log(core_pid);
    }

    void log(pid_t core_pid) {
        log_core_line(std::move(kept_), core_pid, dropped_);
        kept_ = std::string();
        dropped_ = 0;
        dropped_cr_ = false;
    }

private:
    std::string kept_;
    std::uint64_t dropped_ = 0;
    bool dropped_cr_ = false;
};

// Copies complete lines to the log until the stream ends; a line still open at end of stream
// is logged too, but one cut off by a read error is dropped.
void copy_lines(int fd, pid_t core_pid, CoreEndWatch& watch) {
    auto buffer = std::make_unique<char[]>(CORE_STDERR_BUFFER_SIZE);
    LineInProgress line;
    while (true) {
        watch.wait_for_output(fd);
        const Result<std::size_t> got = sys::read(fd, {buffer.get(), CORE_STDERR_BUFFER_SIZE});
        if (!got) {
            return;
        }
        if (*got == 0) {
            break;
        }
        std::string_view chunk(buffer.get(), *got);
        for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
            line.append(chunk.substr(0, newline));
            line.log_ended_by_newline(core_pid);
            chunk.remove_prefix(newline + 1);
        }
        line.append(chunk);
    }
    if (!line.empty()) {
        line.log(core_pid);
    }
}

void log_reader_failure(const char* what) noexcept {
    try {
        log_message(std::string("Helper stopped reading the Core's standard error: ") + what, LogPriority::Error);
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

} // namespace

void follow_core_stderr(std::string session_id, pid_t core_pid, UniqueFd stderr_pipe, UniqueFd core_handle) {
    // The name only helps a reader of ps; the thread works the same without it.
    (void)sys::set_thread_name("core-stderr");
    try {
        CoreEndWatch watch(std::move(session_id), core_pid, std::move(core_handle));
        copy_lines(stderr_pipe.get(), core_pid, watch);
        stderr_pipe.reset();
        watch.wait_for_end();
    } catch (const std::exception& error) {
        log_reader_failure(error.what());
    } catch (...) {
        log_reader_failure("unknown exception");
    }
}

} // namespace vantrel
