/*
 * Finds the helper's child process by walking the numbered directories of /proc and taking the
 * first live process whose parent is the helper. The result keeps "no child" apart from "could not
 * look".
 */
#include "core_process.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace vantrel::ctl {

namespace {

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
};

// The fields after the command name, which is in parentheses and may hold anything.
std::optional<ProcessStat> read_stat(const std::string& pid) {
    std::string path = "/proc/" + pid + "/stat";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::array<char, 1024> buffer{};
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    // The last parenthesis ends the name, since the name may contain one: in "42 (a) b) S 7" it is
    // at index 8, so the state is at 10 and the parent starts at 12. The size test keeps both
    // inside the text.
    auto close = text.rfind(')');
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
    if (helper_pid <= 0 || !read_stat(std::to_string(helper_pid))) {
        return result;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return result;
    }
    // Set only once the helper was found and /proc opened; from then on a missing pid means that
    // no live child was seen.
    result.known = true;
    while (dirent* entry = ::readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        // A process may end after it was listed; it then has no stat and is passed over.
        auto stat = read_stat(entry->d_name);
        // A zombie has ended; the helper is about to reap it.
        if (stat && stat->parent == helper_pid && stat->state != 'Z' && stat->state != 'X') {
            result.pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            break;
        }
    }
    return result;
}

} // namespace vantrel::ctl
