#pragma once

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vantrel::bench {

template <class T>
using Expected = tl::expected<T, std::string>;

// A user the benchmark acts as: the kernel records these IDs as a connecting peer's.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs `work` in a child process under `who` and returns what it returned. The benchmark is
// single-threaded whenever it forks, so the child may do anything. While the child works,
// `tick` (when given) runs in the caller about every 100 ms.
Expected<std::string> run_as(const Identity& who, const std::function<Expected<std::string>()>& work,
                             const std::function<void()>& tick = {});

// run_as() for a result that is one record: it crosses back from the child as its own bytes,
// which is why it must be trivially copyable.
template <class Record>
Expected<Record> run_as_record(const Identity& who, const std::function<Expected<Record>()>& work,
                               const std::function<void()>& tick = {}) {
    static_assert(std::is_trivially_copyable_v<Record>, "a record crosses the fork as its bytes");
    auto bytes = run_as(
        who,
        [&work]() -> Expected<std::string> {
            auto record = work();
            if (!record) {
                return tl::unexpected<std::string>(record.error());
            }
            return std::string(reinterpret_cast<const char*>(&*record), sizeof(Record));
        },
        tick);
    if (!bytes) {
        return tl::unexpected<std::string>(bytes.error());
    }
    if (bytes->size() != sizeof(Record)) {
        return tl::unexpected<std::string>("a garbled result from the child process");
    }
    Record record;
    std::memcpy(&record, bytes->data(), sizeof record);
    return record;
}

// A child process of the benchmark: ended with SIGKILL and reaped when dropped while alive.
// Its pidfd tells the exact moment it ends, and every signal goes through it.
class Child {
public:
    Child() = default;
    // A child the benchmark forked itself.
    explicit Child(pid_t pid) : process_(Process::watch(pid)) {}
    explicit Child(Process process) : process_(std::move(process)) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return process_.pid(); }
    bool running() const { return process_.pid() > 0 && !status_; }
    // Waits for the end; the wait status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int number) const;

private:
    void kill_and_reap();

    Process process_;
    std::optional<int> status_;
};

struct Launch {
    std::vector<std::string> argv;             // argv[0] is the program, a path
    std::map<std::string, std::string> env;    // added to the benchmark's own
    std::optional<gid_t> gid;                  // as systemd's Group= sets it
    std::string output;                        // stdout and stderr go here (appended)
    int death_signal = 0;                      // sent to the child if the benchmark dies first
};

Result<Child> spawn(const Launch& launch);

// Resident set size in KiB, from /proc; nothing when the process is gone.
std::optional<long> rss_kib(pid_t pid);

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// Polls until a connection to `path` succeeds (the socket listens); the time it took, or
// nothing when `limit` passed or `alive` turned false.
std::optional<std::chrono::nanoseconds> wait_connectable(const std::string& path, std::chrono::milliseconds limit,
                                                         const std::function<bool()>& alive);

// A product error in the benchmark's own form, for the code that reports it as text.
template <class T>
Expected<T> as_expected(Result<T> result) {
    if (!result) {
        return tl::unexpected<std::string>(result.error().summary());
    }
    return std::move(*result);
}

// Starts a server and waits up to 10 s until it listens on `socket`; when it does not, the error
// names it as `name` and points at `log`, where its complaint is.
Result<Child> spawn_listening(const Launch& launch, const std::string& socket, const std::string& name,
                                const std::string& log);

} // namespace vantrel::bench
