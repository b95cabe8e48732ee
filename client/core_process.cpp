/*
 * Finds the helper's live child by scanning /proc. read_stat extracts the state and parent from
 * one process's stat file, and find_core_process uses it twice: first on the helper itself, to
 * learn whether /proc shows it at all, then on each numeric entry until a child matches.
 */
#include "client/core_process.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "base/system.hpp"

namespace vantrel::client {

namespace {

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
};

// The fields after the command name, which is in parentheses and may hold anything.
std::optional<ProcessStat> read_stat(const std::string& pid) {
    std::string path = "/proc/" + pid + "/stat";
    Result<UniqueFd> file = sys::open(path, O_RDONLY);
    if (!file) {
        return std::nullopt;
    }
    std::array<char, 1023> buffer{};
    const Result<std::size_t> got = sys::read(file->get(), buffer);
    if (!got || *got == 0) {
        return std::nullopt;
    }
    std::string text(buffer.data(), *got);
    auto close = text.rfind(')');
    // In "42 (a b) S 7 1" the last ')' is at index 7, so the state is at 9 and the parent starts
    // at 11. Text that ends before the parent is refused.
    if (close == std::string::npos || close + 4 >= text.size()) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.state = text[close + 2];
    stat.parent = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
    return stat;
}

} // namespace

CoreProcess find_core_process(pid_t helper_pid) {
    CoreProcess result;
    // If the helper's own entry cannot be read, finding no child would prove nothing, so known
    // stays false.
    if (helper_pid <= 0 || !read_stat(std::to_string(helper_pid))) {
        return result;
    }
    Result<UniqueFd> proc = sys::open("/proc", O_RDONLY | O_DIRECTORY);
    if (!proc) {
        return result;
    }
    const Result<std::vector<std::string>> names = sys::list_directory(proc->get());
    if (!names) {
        return result;
    }
    // From here on an empty pid means that no live child was found, not that the search failed.
    result.known = true;
    for (const std::string& name : *names) {
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        auto stat = read_stat(name);
        // A zombie has ended; the helper is about to reap it.
        if (stat && stat->parent == helper_pid && stat->state != 'Z' && stat->state != 'X') {
            result.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
            break;
        }
    }
    return result;
}

} // namespace vantrel::client
