#include "base/leftovers.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <set>
#include <sys/signalfd.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/process.hpp"
#include "base/system.hpp"
#include "base/system_error.hpp"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the helper's own cgroup ----

std::optional<std::string> read_text(const std::string& path) {
    Result<UniqueFd> file = sys::open(path, O_RDONLY);
    if (!file) {
        return std::nullopt;
    }
    Result<std::string> text = sys::read_all(file->get());
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// This process's place in the cgroup v2 tree: the path of the "0::" line of /proc/self/cgroup.
std::optional<std::string> own_cgroup() {
    std::istringstream lines(read_text("/proc/self/cgroup").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0::/")) {
            return line.substr(3);
        }
    }
    return std::nullopt;
}

// Where the whole cgroup v2 tree is mounted: the cgroup2 line of /proc/self/mountinfo whose root
// is the tree's root ("ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ... - cgroup2 ...").
std::optional<std::string> cgroup2_mount() {
    std::istringstream lines(read_text("/proc/self/mountinfo").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) {
            continue;
        }
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        // A mount point with a blank would be escaped (\040); the kernel's own never has one.
        if (root == "/" && !mount_point.empty() && mount_point.find('\\') == std::string::npos) {
            return mount_point;
        }
    }
    return std::nullopt;
}

// The cgroup the helper may make cgroups in: its own, when it is not the root of the tree and
// was delegated to it, and the kernel can kill a cgroup at once.
std::optional<std::string> delegated_cgroup() {
    const std::optional<std::string> own = own_cgroup();
    const std::optional<std::string> mount = cgroup2_mount();
    if (!own || !mount || *own == "/") {
        return std::nullopt;
    }
    const std::string path = *mount + *own;
    const Result<std::string> mark = sys::get_xattr(path, "trusted.delegate");
    if (!mark || *mark != "1" || !sys::stat(path + "/cgroup.kill")) {
        return std::nullopt;
    }
    return path;
}

std::atomic<unsigned> NEXT_CGROUP{1};

Status write_file(const std::string& path, std::string_view text) {
    UniqueFd file = TRY(sys::open(path, O_WRONLY));
    return sys::write_all(file.get(), text);
}

// Removes the cgroup at `path` with every cgroup below it (one the child made of its own keeps
// an empty cgroup from being removed), deepest first; the result of removing `path` itself.
Status remove_cgroup(const std::string& path, int depth = 0) {
    // Deeper than any tree a Core has reason to make: what lies below stays, and so does `path`.
    if (depth < 64) {
        if (Result<UniqueFd> directory = sys::open(path, O_RDONLY | O_DIRECTORY)) {
            for (const std::string& name : sys::list_directory(directory->get()).value_or(std::vector<std::string>())) {
                if (name != "." && name != ".." && sys::stat(path + "/" + name + "/cgroup.procs")) {
                    (void)remove_cgroup(path + "/" + name, depth + 1);
                }
            }
        }
    }
    return sys::rmdir(path);
}

bool populated(const ChildCgroup& cgroup) {
    const std::optional<std::string> events = read_text(cgroup.path() + "/cgroup.events");
    // A cgroup that can no longer be read is no longer there to wait for.
    return events && events->find("populated 1") != std::string::npos;
}

// ---- the processes below the helper ----

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
};

// One process from /proc/PID/stat; nothing once it has gone.
std::optional<ProcessEntry> read_entry(pid_t pid) {
    Result<UniqueFd> file = sys::open("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
    if (!file) {
        return std::nullopt;
    }
    char buffer[1024];
    const Result<std::size_t> got = sys::read(file->get(), buffer);
    if (!got) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields
    // are counted from the last ')'.
    const std::string_view stat(buffer, *got);
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    std::istringstream fields{std::string(stat.substr(close + 2))};
    ProcessEntry entry;
    entry.pid = pid;
    fields >> entry.state >> entry.ppid;
    if (!fields) {
        return std::nullopt;
    }
    return entry;
}

// Every process below the helper, parents before their children, except a child spawn()
// started and what lives below it. A process that ends while it is read is left out; a later
// look finds what took its place.
std::vector<ProcessEntry> descendants() {
    std::unordered_map<pid_t, std::vector<ProcessEntry>> children;
    if (Result<UniqueFd> proc = sys::open("/proc", O_RDONLY | O_DIRECTORY)) {
        if (Result<std::vector<std::string>> names = sys::list_directory(proc->get())) {
            for (const std::string& name : *names) {
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                if (std::optional<ProcessEntry> entry = read_entry(static_cast<pid_t>(std::stol(name)))) {
                    children[entry->ppid].push_back(*entry);
                }
            }
        }
    }
    const pid_t self = ::getpid();
    // Taken after the look at /proc: a child spawn() was starting meanwhile is recorded by now.
    const std::set<pid_t> spawned = spawned_children();
    std::vector<ProcessEntry> found;
    for (const ProcessEntry& child : children[self]) {
        if (!spawned.contains(child.pid)) {
            found.push_back(child);
        }
    }
    for (std::size_t next = 0; next < found.size(); ++next) {
        const auto below = children.find(found[next].pid);
        if (below != children.end()) {
            found.insert(found.end(), below->second.begin(), below->second.end());
        }
    }
    return found;
}

// Signals `pid` through a pidfd, once the pidfd is known to name a process below the helper:
// its parent is the helper (as an adopted child) or one of `below`. A pid taken over by a
// stranger meanwhile is left alone.
void signal_below(pid_t pid, int signal, const std::unordered_set<pid_t>& below) {
    const Process process = Process::watch(pid);
    if (!process.held()) {
        return;
    }
    const std::optional<ProcessEntry> entry = read_entry(pid);
    if (!entry) {
        return;
    }
    const bool adopted = entry->ppid == ::getpid() && !spawned_children().contains(pid);
    if (adopted || below.contains(entry->ppid)) {
        (void)process.signal(signal);
    }
}

bool stopped_or_dead(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// How long one round lets the tree go on growing before it kills what it has stopped.
constexpr auto FREEZE_BOUND = 300ms;

// One round without a cgroup: stops everything below the helper with SIGSTOP until a look finds
// nothing new and all of it stopped (a stopped process cannot fork), then kills all of it. A
// process is never held by a descriptor across the round: a fork bomb would use them all up,
// while a stopped process keeps its pid until it is killed. Returns how many were found.
std::size_t freeze_and_kill() {
    std::unordered_set<pid_t> stopped;
    std::unordered_set<pid_t> below;
    const auto deadline = Clock::now() + FREEZE_BOUND;
    while (true) {
        reap_adopted_children();
        const std::vector<ProcessEntry> found = descendants();
        for (const ProcessEntry& entry : found) {
            below.insert(entry.pid);
        }
        bool grew = false;
        bool all_stopped = true;
        for (const ProcessEntry& entry : found) {
            all_stopped = all_stopped && stopped_or_dead(entry.state);
            // 'Z' is signalled too: it is also what a process whose first thread ended shows
            // while its other threads run on (and fork); a true zombie ignores the signals.
            if (entry.state == 'X' || stopped.contains(entry.pid)) {
                continue;
            }
            signal_below(entry.pid, SIGSTOP, below);
            stopped.insert(entry.pid);
            grew = true;
        }
        if (found.empty() && stopped.empty()) {
            return 0;
        }
        if ((!grew && all_stopped) || Clock::now() >= deadline) {
            break;
        }
        if (!grew) {
            // Stopping takes a moment to show in /proc.
            std::this_thread::sleep_for(1ms);
        }
    }
    for (pid_t pid : stopped) {
        signal_below(pid, SIGKILL, below);
    }
    // A killed process takes a moment to end; the next look at the tree reaps it or tries again.
    const auto settled = Clock::now() + 100ms;
    while (Clock::now() < settled) {
        reap_adopted_children();
        if (descendants().empty()) {
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return stopped.empty() ? 1 : stopped.size();
}

// ---- the keeper ----

// A child whose end sets the keeper to work: its pidfd, and the cgroup to end with it.
struct Watched {
    UniqueFd handle;
    std::optional<ChildCgroup> cgroup;
};

bool has_ended(const UniqueFd& handle) {
    pollfd watched{handle.get(), POLLIN, 0};
    const Result<int> ready = sys::poll(std::span<pollfd>(&watched, 1), 0);
    return !ready || *ready > 0;
}

// Whether `child` has ended. If it has, its cgroup joins `cgroups` and its handle is let go, which
// drops it from the watch.
bool take_if_ended(Watched& child, std::vector<ChildCgroup>& cgroups) {
    if (!has_ended(child.handle)) {
        return false;
    }
    if (child.cgroup) {
        cgroups.push_back(std::move(*child.cgroup));
    }
    child.handle.reset();
    return true;
}

struct Keeper {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;
    // Children to watch, handed over and not yet taken by the keeper's loop.
    std::vector<Watched> to_watch;
    // Cgroups handed over and not yet taken by the keeper's loop.
    std::vector<ChildCgroup> handed_over;
    // end_leftovers calls that no round has begun to serve yet.
    std::size_t requests = 0;
    // From the first request until a round that began after the last one found nothing.
    bool busy = false;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::atomic<bool> wake_pending{false};
};

Keeper& KEEPER() {
    // Never destroyed: the detached keeper uses it while the process exits.
    static Keeper* keeper = new Keeper;
    return *keeper;
}

// One round over the cgroups and the tree; whether nothing is left.
bool end_round(std::vector<ChildCgroup>& cgroups) {
    for (const ChildCgroup& cgroup : cgroups) {
        // A cgroup that cannot be killed is left to the rounds over the tree.
        (void)write_file(cgroup.path() + "/cgroup.kill", "1");
    }
    const auto emptied = Clock::now() + 1s;
    while (Clock::now() < emptied) {
        reap_adopted_children();
        bool any = false;
        for (const ChildCgroup& cgroup : cgroups) {
            any = any || populated(cgroup);
        }
        if (!any) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t found = freeze_and_kill();
    std::erase_if(cgroups, [](const ChildCgroup& cgroup) {
        if (populated(cgroup)) {
            return false;
        }
        const Status removed = remove_cgroup(cgroup.path());
        // EBUSY: a process moved in since; the next round kills it. Any other failure would
        // only repeat.
        return removed || removed.error().os_error() != EBUSY;
    });
    if (found == 0 && cgroups.empty()) {
        return true;
    }
    if (found == 0) {
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// While it ends leftovers the keeper must not wait behind them for the CPU: a thousand
// processes that fork without end would leave it a thousandth of it. A real-time priority (or,
// where that is refused, the highest nice value) lets it run whenever it can; the kernel still
// keeps a share of every second for the rest of the system.
void set_urgent(bool urgent) {
    const sched_param priority{urgent ? 1 : 0};
    if (::sched_setscheduler(0, urgent ? SCHED_FIFO : SCHED_OTHER, &priority) != 0 || !urgent) {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), urgent ? -20 : 0);
    }
}

void keeper_main(UniqueFd child_ended) {
    (void)sys::set_thread_name("leftovers");
    Keeper& keeper = KEEPER();
    std::vector<ChildCgroup> cgroups;
    std::vector<Watched> watching;
    bool serving = false;
    bool urgent = false;
    while (true) {
        // Nothing may end this thread: a turn that runs out of memory is tried again a moment
        // later, with what it had gathered so far.
        try {
            reap_adopted_children();
            {
                auto lock = std::lock_guard(keeper.mutex);
                for (Watched& child : keeper.to_watch) {
                    watching.push_back(std::move(child));
                }
                keeper.to_watch.clear();
                for (ChildCgroup& cgroup : keeper.handed_over) {
                    cgroups.push_back(std::move(cgroup));
                }
                keeper.handed_over.clear();
                // A watched child that has ended is served at once, before anyone else notices.
                for (Watched& child : watching) {
                    if (take_if_ended(child, cgroups)) {
                        keeper.busy = true;
                        serving = true;
                    }
                }
                std::erase_if(watching, [](const Watched& child) { return !child.handle.valid(); });
                serving = serving || keeper.requests > 0;
                keeper.requests = 0;
            }
            if (serving) {
                if (!urgent) {
                    set_urgent(true);
                    urgent = true;
                }
                if (end_round(cgroups)) {
                    auto lock = std::lock_guard(keeper.mutex);
                    if (keeper.requests == 0) {
                        serving = false;
                        keeper.busy = false;
                        keeper.done.notify_all();
                    }
                }
                continue;
            }
            if (urgent) {
                set_urgent(false);
                urgent = false;
            }
            // Idle, the keeper sleeps until a child ends or work comes; only a SIGCHLD that can
            // go to no signalfd (none could be made) needs a time-out to be caught.
            std::vector<pollfd> watched{{keeper.wake_read.get(), POLLIN, 0}};
            if (child_ended.valid()) {
                watched.push_back({child_ended.get(), POLLIN, 0});
            }
            const std::size_t signals = watched.size();
            for (const Watched& child : watching) {
                watched.push_back({child.handle.get(), POLLIN, 0});
            }
            (void)sys::poll(watched, child_ended.valid() ? -1 : 1000);
            char drained[256];
            if (watched[0].revents != 0) {
                // Read first: a wake-up written after the read finds the flag clear and writes again.
                (void)sys::read(keeper.wake_read.get(), drained);
                keeper.wake_pending = false;
            }
            if (signals > 1 && watched[1].revents != 0) {
                (void)sys::read(child_ended.get(), drained);
            }
        } catch (...) {
            std::this_thread::sleep_for(100ms);
        }
    }
}

} // namespace

Result<std::optional<ChildCgroup>> ChildCgroup::create() {
    const std::optional<std::string> parent = delegated_cgroup();
    if (!parent) {
        return std::optional<ChildCgroup>();
    }
    // A name left by an earlier helper in the same cgroup is passed over.
    for (int attempt = 0;; ++attempt) {
        const std::string path = *parent + "/core-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT_CGROUP++);
        Status made = sys::mkdir(path, 0755);
        if (!made) {
            if (made.error().os_error() == EEXIST && attempt < 100) {
                continue;
            }
            return fail(std::move(made).error().context("make a cgroup for the Core"));
        }
        Result<UniqueFd> procs = sys::open(path + "/cgroup.procs", O_WRONLY);
        if (!procs) {
            (void)sys::rmdir(path);
            return fail(std::move(procs).error().context("open the Core's cgroup"));
        }
        return std::optional<ChildCgroup>(ChildCgroup(path, std::move(*procs)));
    }
}

Status start_leftover_keeper() {
    Keeper& keeper = KEEPER();
    auto lock = std::lock_guard(keeper.mutex);
    if (keeper.started) {
        return {};
    }
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    // SIGCHLD is blocked in every thread (the caller's promise), so it waits for this descriptor.
    Result<UniqueFd> signals = sys::signalfd(child_ended, SFD_NONBLOCK);
    sys::Pipe wake = TRY(sys::pipe());
    keeper.wake_read = std::move(wake.read_end);
    keeper.wake_write = std::move(wake.write_end);
    // The thread starts with every signal blocked, so that none meant for the process (a
    // SIGTERM the service reads from a descriptor later) ever takes its default action there.
    sigset_t all;
    sigfillset(&all);
    const sigset_t caller_mask = TRY(sys::set_signal_mask(SIG_SETMASK, all));
    bool started = true;
    try {
        std::thread(keeper_main, signals ? std::move(*signals) : UniqueFd()).detach();
    } catch (const std::exception&) {
        started = false;
    }
    // Putting back a mask that was in force a moment ago cannot fail.
    (void)sys::set_signal_mask(SIG_SETMASK, caller_mask);
    if (!started) {
        keeper.wake_read.reset();
        keeper.wake_write.reset();
        return fail(os_error(EAGAIN).context("start the thread that ends leftovers"));
    }
    keeper.started = true;
    return {};
}

void end_leftovers(std::optional<ChildCgroup> cgroup) {
    Keeper& keeper = KEEPER();
    {
        auto lock = std::lock_guard(keeper.mutex);
        if (cgroup) {
            keeper.handed_over.push_back(std::move(*cgroup));
        }
        ++keeper.requests;
        keeper.busy = true;
    }
    if (!start_leftover_keeper()) {
        // No thread to do it (no task left to start one): one round here, so that the tasks
        // the leftovers hold come back; the next request finds them handed over still.
        std::vector<ChildCgroup> cgroups;
        {
            auto lock = std::lock_guard(keeper.mutex);
            cgroups.swap(keeper.handed_over);
            for (Watched& child : keeper.to_watch) {
                take_if_ended(child, cgroups);
            }
            std::erase_if(keeper.to_watch, [](const Watched& child) { return !child.handle.valid(); });
        }
        const bool done = end_round(cgroups);
        auto lock = std::lock_guard(keeper.mutex);
        for (ChildCgroup& left : cgroups) {
            keeper.handed_over.push_back(std::move(left));
        }
        if (done && keeper.handed_over.empty() && !keeper.started) {
            keeper.requests = 0;
            keeper.busy = false;
            keeper.done.notify_all();
        }
        return;
    }
    if (!keeper.wake_pending.exchange(true)) {
        // The keeper drains the pipe before it waits again, so one byte is never short of room.
        (void)sys::write_all(keeper.wake_write.get(), "x");
    }
}

void end_leftovers_when_ended(UniqueFd handle, std::optional<ChildCgroup> cgroup) {
    Keeper& keeper = KEEPER();
    {
        auto lock = std::lock_guard(keeper.mutex);
        keeper.to_watch.push_back(Watched{std::move(handle), std::move(cgroup)});
    }
    // Without a keeper the child waits in the list for one, or for a round of end_leftovers.
    if (start_leftover_keeper() && !keeper.wake_pending.exchange(true)) {
        (void)sys::write_all(keeper.wake_write.get(), "x");
    }
}

bool wait_for_leftovers(std::chrono::milliseconds limit) {
    Keeper& keeper = KEEPER();
    auto lock = std::unique_lock(keeper.mutex);
    return keeper.done.wait_for(lock, limit, [&] { return !keeper.busy; });
}

} // namespace vantrel
