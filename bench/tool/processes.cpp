/*
 * Starts, watches and ends the processes of a benchmark run, and reads what /proc says about them.
 * Two routes lead to a child: run_as forks and runs a callback under another user, whose text
 * comes back through a pipe, while spawn turns a Launch into a ChildPlan and hands it to
 * vantrel::spawn. Either way a Child owns the process; the first completed wait stores its status,
 * and dropping it kills a process that still runs. spawn_listening joins spawn to
 * wait_connectable, so the caller gets a server back once its socket has accepted a connection.
 */
#include "processes.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/system.hpp"
#include "load.hpp"

namespace vantrel::bench {

namespace {

std::string os_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The order matters: groups first, then the group IDs, the user ID last, because giving up root
// takes away the right to make the other two changes. Real, effective and saved IDs are all set,
// which leaves no saved root ID to return to.
bool become(const Identity& who) {
    gid_t groups[] = {who.gid};
    return ::setgroups(1, groups) == 0 && ::setresgid(who.gid, who.gid, who.gid) == 0 &&
           ::setresuid(who.uid, who.uid, who.uid) == 0;
}

// A pipe may take part of the data, so the loop drops what was written and goes on. Any error but
// an interruption ends it silently; the reader then sees a short message or none.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

Expected<std::string> run_as(const Identity& who, const std::function<Expected<std::string>()>& work,
                             const std::function<void()>& tick) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return tl::unexpected<std::string>("pipe2: " + os_text(errno));
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
        return tl::unexpected<std::string>("fork: " + os_text(errno));
    }
    if (pid == 0) {
        read_end.reset();
        const bool became = become(who);
        // After the IDs change: the kernel forgets a parent-death signal asked for before.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Expected<std::string> outcome =
            became ? work() : tl::unexpected<std::string>("cannot become uid " + std::to_string(who.uid));
        // The first byte tells success from failure: a result "42" travels as "+42", an error as
        // "-" and its text. An empty result thus still sends one byte, and a wholly empty message
        // means that nothing was written.
        std::string message = outcome ? "+" + *outcome : "-" + outcome.error();
        // The _exit that follows skips the exit handlers and the stdio buffers copied by the fork,
        // which would otherwise run and flush a second time.
        write_all(write_end.get(), message);
        ::_exit(0);
    }
    Child child(pid);
    // The parent must close its own copy of the write end, or the read below would not reach end
    // of file when the child exits.
    write_end.reset();
    std::string message;
    char buffer[65536];
    while (true) {
        // With a tick, poll waits up to 100 ms before a read: silence or a signal runs the tick
        // and polls again, while ready data goes straight to the read. Without one, the read
        // simply blocks.
        if (tick) {
            pollfd ready{read_end.get(), POLLIN, 0};
            int got = ::poll(&ready, 1, 100);
            if (got == 0 || (got < 0 && errno == EINTR)) {
                tick();
                continue;
            }
        }
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
    }
    (void)child.wait(std::chrono::seconds(10));
    if (message.empty()) {
        return tl::unexpected<std::string>("the child process ended without a result");
    }
    if (message.front() == '-') {
        return tl::unexpected<std::string>(message.substr(1));
    }
    return message.substr(1);
}

// std::exchange is used because a moved-from optional still holds a value; the source is left with
// a default Process and no status, so the process has one owner.
Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, Process())), status_(std::exchange(other.status_, std::nullopt)) {}

// The process held so far is ended before the new one is taken over; the self-check keeps an
// assignment to itself from killing it.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        process_ = std::exchange(other.process_, Process());
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    if (running()) {
        signal(SIGKILL);
        (void)wait(std::chrono::seconds(10));
    }
}

void Child::signal(int number) const {
    if (running()) {
        // Fails only once the child has ended, which its wait tells.
        (void)process_.signal(number);
    }
}

// A process can be reaped once, so later calls return the stored status. A limit of 0 makes this a
// probe that does not block on a running child with a held handle.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_ || process_.pid() <= 0) {
        return status_;
    }
    // The limit applies only when a handle is held; otherwise control goes directly to
    // wait_for_exit. An interrupted poll starts again with the full limit.
    if (process_.held()) {
        pollfd p{process_.handle(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            return std::nullopt;
        }
    }
    const Result<int> status = wait_for_exit(process_.pid());
    // A failed wait is stored as -1, so running() turns false and the process is not waited for or
    // signalled again.
    status_ = status ? *status : -1;
    return status_;
}

Result<Child> spawn(const Launch& launch) {
    if (launch.argv.empty()) {
        return fail("a launch without a program");
    }
    ChildPlan plan;
    plan.program = launch.argv.front();
    plan.arguments.assign(launch.argv.begin() + 1, launch.argv.end());
    std::vector<std::string> environment;
    // An inherited variable is dropped when launch.env has the same name, compared up to the first
    // '='. With PATH in launch.env, the inherited "PATH=/usr/bin" is left out and the new value
    // added below.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (!launch.env.contains(entry.substr(0, entry.find('=')))) {
            environment.push_back(std::move(entry));
        }
    }
    for (const auto& [name, value] : launch.env) {
        environment.push_back(name + "=" + value);
    }
    plan.environment = std::move(environment);
    // Only descriptors 0 to 2 reach the child, as systemd starts the service: nothing the
    // benchmark's own caller left open reaches a server or the Cores the helper starts.
    const std::string output_path = launch.output.empty() ? "/dev/null" : launch.output;
    const UniqueFd output = TRY_CONTEXT(sys::open(output_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644),
                                        "open " + output_path);
    plan.standard_fds = {-1, output.get(), output.get()};
    if (launch.gid) {
        // Group= alone: the user stays root, the group is the given one and no other.
        plan.ids = RealIds{0, *launch.gid};
        plan.id_change = IdChange::Full;
    }
    plan.parent_death_signal = launch.death_signal;
    return Child(TRY_CONTEXT(vantrel::spawn(plan), "start " + plan.program));
}

std::optional<long> rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The six characters of "VmRSS:" are cut off; stol skips the blanks and stops before the
        // unit. A process that is gone gives no lines at all, hence no value.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return found;
    }
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long candidate = std::strtol(entry->d_name, &end, 10);
        // Entries of /proc that are not wholly numeric are not processes.
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        auto close = text.rfind(')');
        // A process may end between the directory read and this one; its text is then empty and it
        // is passed over.
        if (close == std::string::npos) {
            continue;
        }
        // For "12 (a) b) S 7 1" the last ')' is followed by a space, so +2 lands on "S", and 7 is
        // read as the parent.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == pid) {
            found.push_back(static_cast<pid_t>(candidate));
        }
    }
    return found;
}

std::optional<std::chrono::nanoseconds> wait_connectable(const std::string& path, std::chrono::milliseconds limit,
                                                         const std::function<bool()>& alive) {
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < limit) {
        auto connected = connect_unix(path);
        if (connected) {
            const auto took = std::chrono::steady_clock::now() - begin;
            // Takes the connection over so that it closes on return; the time was read before, so
            // closing is not counted.
            UniqueFd fd(*connected);
            return took;
        }
        if (!alive()) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return std::nullopt;
}

Result<Child> spawn_listening(const Launch& launch, const std::string& socket, const std::string& name,
                              const std::string& log) {
    Child child = TRY(spawn(launch));
    // wait(0) gives nothing while the server runs, so the callback stays true until it exits. On
    // failure, returning drops the child, which kills and reaps it.
    if (!wait_connectable(socket, std::chrono::seconds(10), [&] { return !child.wait(std::chrono::milliseconds(0)); })) {
        return fail(name + " did not listen within 10 s (see " + log + ")");
    }
    return child;
}

} // namespace vantrel::bench
