#include "service/hub/core_stderr.hpp"

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "base/exit_status.hpp"
#include "base/lock.hpp"
#include "base/utf8.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/managed_core.hpp"

namespace vantrel {

namespace {

// Copies complete lines to the log until the stream ends; a line still open at end of stream
// is logged too, but one cut off by a read error is dropped.
void copy_lines(int fd, pid_t core_pid) {
    auto buffer = std::make_unique<char[]>(CORE_STDERR_BUFFER_SIZE);
    std::string line;
    while (true) {
        ssize_t got = ::read(fd, buffer.get(), CORE_STDERR_BUFFER_SIZE);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return;
        }
        if (got == 0) {
            break;
        }
        std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
        for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
            line.append(chunk.substr(0, newline));
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            log_core_line(std::move(line), core_pid);
            line.clear();
            chunk.remove_prefix(newline + 1);
        }
        line.append(chunk);
    }
    if (!line.empty()) {
        log_core_line(std::move(line), core_pid);
    }
}

enum class Watch {
    Done,
    Running,
};

Watch look_for_exit(const std::string& session_id) {
    ManagedCoreSlot& slot = MANAGED_CORE();
    auto lock = lock_surviving_poison(slot.mutex);
    // A Core launched since under another session is not ours to report; under the same
    // session it is watched for the rest of this window.
    if (!slot.core || slot.core->session_id != session_id) {
        return Watch::Done;
    }
    auto status = slot.core->poll();
    if (!status) {
        return Watch::Done;
    }
    if (!*status) {
        return Watch::Running;
    }
    log_message("Core exited on its own: " + exit_status_text(**status), LogPriority::Warning);
    slot.core.reset();
    return Watch::Done;
}

} // namespace

void follow_core_stderr(std::string session_id, pid_t core_pid, UniqueFd stderr_pipe) {
    copy_lines(stderr_pipe.get(), core_pid);
    stderr_pipe.reset();

    auto deadline = std::chrono::steady_clock::now() + CORE_EXIT_WATCH;
    while (look_for_exit(session_id) == Watch::Running) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The Core closed its standard error but runs on; a stop or start will end it.
            return;
        }
        std::this_thread::sleep_for(CORE_POLL_INTERVAL);
    }
}

} // namespace vantrel
