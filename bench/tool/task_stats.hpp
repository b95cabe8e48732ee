#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vantrel::bench {

// What the kernel has counted for one thread so far.
struct TaskCounters {
    std::string name;           // /proc/PID/task/TID/comm
    std::uint64_t cpu_ns = 0;   // time on a CPU: the first field of schedstat
    std::uint64_t switches = 0; // voluntary + involuntary context switches
};

// The voluntary and involuntary context-switch counts of a /proc/PID/status text, summed;
// nothing when either line is missing or unreadable.
std::optional<std::uint64_t> parse_context_switches(std::string_view status);

// The time on a CPU, in ns, of a /proc/PID/schedstat text ("runtime wait timeslices").
std::optional<std::uint64_t> parse_schedstat_runtime(std::string_view schedstat);

// Every thread of process `pid` now; empty when the process is gone. A thread that ends while
// it is read is left out.
std::map<pid_t, TaskCounters> read_tasks(pid_t pid);

// The counters of every thread of some processes over a window. Each sample() keeps the last
// value seen per thread, so a thread that ends inside the window counts with what it had at
// the last sample before; a thread that starts inside the window counts from zero.
class TaskWatch {
public:
    explicit TaskWatch(std::vector<pid_t> processes);

    void sample();

    struct Usage {
        std::uint64_t cpu_ns = 0;
        std::uint64_t switches = 0;
    };
    Usage total() const;

    // The context switches per thread name, with each thread's own count in the order the
    // threads were created (lowest thread ID first).
    struct Named {
        std::string name;
        unsigned threads = 0;
        std::uint64_t switches = 0;
        std::vector<std::uint64_t> each;
    };
    std::vector<Named> by_name() const;

private:
    struct Seen {
        TaskCounters first; // zero for a thread born inside the window
        TaskCounters last;
    };
    std::vector<pid_t> processes_;
    std::map<std::pair<pid_t, pid_t>, Seen> threads_;
    bool started_ = false;
};

} // namespace vantrel::bench
