/*
 * Reads CPU time and context switches per thread from /proc and turns them into usage over a
 * window of time. read_tasks takes one snapshot of a process; TaskWatch::sample merges such
 * snapshots into threads_, which holds a baseline and the latest counters per thread; total and
 * by_name subtract one from the other. The constructor already takes the baseline sample, so
 * sample() must run again at the end of the window, or the differences are all zero.
 */
#include "task_stats.hpp"

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>

namespace vantrel::bench {

namespace {

// Accepts the label at the start of a line only. This matters because "voluntary_ctxt_switches:"
// is also the tail of "nonvoluntary_ctxt_switches:"; a match there has 'n' before it and the
// search moves on.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view label) {
    std::size_t at = 0;
    while ((at = text.find(label, at)) != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            break;
        }
        at += label.size();
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + label.size());
    // find_first_not_of gives npos when nothing but blanks follow; the min turns that into "remove
    // the rest", and the parse below then fails on empty text.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The number must run to the end of its line or of the text, so "12 kB" gives nothing rather
    // than 12.
    if (error != std::errc() || (end != rest.data() + rest.size() && *end != '\n')) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::uint64_t> parse_context_switches(std::string_view status) {
    auto voluntary = number_after(status, "voluntary_ctxt_switches:");
    auto involuntary = number_after(status, "nonvoluntary_ctxt_switches:");
    if (!voluntary || !involuntary) {
        return std::nullopt;
    }
    return *voluntary + *involuntary;
}

std::optional<std::uint64_t> parse_schedstat_runtime(std::string_view schedstat) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(schedstat.data(), schedstat.data() + schedstat.size(), value);
    // A space must follow the first field: "500 20 3" gives 500, while a bare "500" is refused as
    // incomplete.
    if (error != std::errc() || end == schedstat.data() + schedstat.size() || *end != ' ') {
        return std::nullopt;
    }
    return value;
}

std::map<pid_t, TaskCounters> read_tasks(pid_t pid) {
    std::map<pid_t, TaskCounters> tasks;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(base.c_str()), ::closedir);
    if (!directory) {
        return tasks;
    }
    while (dirent* entry = ::readdir(directory.get())) {
        pid_t tid = 0;
        const std::string_view name(entry->d_name);
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
        // Skips "." and "..", which are not thread IDs.
        if (error != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        const std::string dir = base + "/" + std::string(name);
        auto status = read_file(dir + "/status");
        auto schedstat = read_file(dir + "/schedstat");
        auto comm = read_file(dir + "/comm");
        // The thread may have ended since readdir named it, so a file that cannot be opened drops
        // the thread, not the whole snapshot.
        if (!status || !schedstat || !comm) {
            continue;
        }
        auto switches = parse_context_switches(*status);
        auto cpu = parse_schedstat_runtime(*schedstat);
        if (!switches || !cpu) {
            continue;
        }
        if (!comm->empty() && comm->back() == '\n') {
            comm->pop_back();
        }
        tasks[tid] = TaskCounters{*comm, *cpu, *switches};
    }
    return tasks;
}

TaskWatch::TaskWatch(std::vector<pid_t> processes) : processes_(std::move(processes)) { sample(); }

void TaskWatch::sample() {
    for (pid_t pid : processes_) {
        for (auto& [tid, counters] : read_tasks(pid)) {
            auto [it, inserted] = threads_.try_emplace({pid, tid});
            if (inserted) {
                // A thread with 40 switches in the first sample and 55 in the last counts 15. One
                // first seen later starts from zero, so its 55 count in full.
                it->second.first = started_ ? TaskCounters{counters.name, 0, 0} : counters;
            }
            it->second.last = counters;
        }
    }
    // Set after the loop, so that the threads of all the processes get their real counters as
    // baseline in the first pass.
    started_ = true;
}

TaskWatch::Usage TaskWatch::total() const {
    Usage usage;
    for (const auto& [key, seen] : threads_) {
        usage.cpu_ns += seen.last.cpu_ns - seen.first.cpu_ns;
        usage.switches += seen.last.switches - seen.first.switches;
    }
    return usage;
}

std::vector<TaskWatch::Named> TaskWatch::by_name() const {
    std::map<std::string, Named> named;
    for (const auto& [key, seen] : threads_) {
        // Groups by the latest name seen, so a thread that renamed itself counts wholly under its
        // new name.
        Named& entry = named[seen.last.name];
        entry.name = seen.last.name;
        entry.threads += 1;
        entry.switches += seen.last.switches - seen.first.switches;
        entry.each.push_back(seen.last.switches - seen.first.switches);
    }
    std::vector<Named> list;
    for (auto& [name, entry] : named) {
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace vantrel::bench
