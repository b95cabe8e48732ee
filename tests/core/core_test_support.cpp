/*
 * Prepares the test process to act as the service and watches what becomes of a Core from outside.
 * The process checks share one scan of /proc, made afresh on each call, so an answer can be stale
 * as soon as it returns; tests poll where a change takes time. Expected reply bodies are assembled
 * as plain text, so replies are compared byte for byte. The fixtures call act_as_service before
 * they start a Core, because it changes state of the whole process.
 */
#include "core_test_support.hpp"

#include <atomic>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/system_error.hpp"
#include "service/hub/logs.hpp"

namespace vantrel::test {

void act_as_service() {
    // The service starts with descriptors 0 to 2 only; whatever the test runner leaked into
    // this process must not be mistaken for a descriptor the helper code let through.
    std::vector<int> inherited;
    // The numbers are collected first and flagged later. The listing's own descriptor is among
    // them, but it is closed when this loop ends, so the later fcntl on it just fails and is
    // ignored.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd > 2) {
            inherited.push_back(fd);
        }
    }
    for (int fd : inherited) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::setenv("QUORVEX_HELPER_OWNER_UID", std::to_string(OWNER_UID).c_str(), 1);
    ::setenv("QUORVEX_HELPER_OWNER_GID", std::to_string(OWNER_GID).c_str(), 1);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process. An
    // ignored signal stays ignored across exec, which is why the shipped Core's test checks
    // SigIgn.
    std::signal(SIGPIPE, SIG_IGN);
}

// A constructor cannot use the ASSERT macros, which return from the function, so a failed step is
// recorded and the rest still runs.
ControlSocket::ControlSocket(std::uint32_t uid, std::uint32_t gid) {
    static std::atomic<unsigned> counter{0};
    // The pid keeps parallel test processes apart; at most 10 digits in all.
    unsigned long long number = static_cast<unsigned long long>(::getpid()) * 1000 + counter++ % 1000;
    // With pid 4242 the third socket of the process gets number 4242002. A file left there by an
    // earlier process is unlinked, since bind refuses an existing path.
    path_ = "/tmp/QuorvexSocket_" + std::to_string(number) + ".sock";
    ::unlink(path_.c_str());
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid()) << os_text(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is at most 34 characters long, and the zeroed address supplies its terminating NUL.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << os_text(errno);
    EXPECT_EQ(::listen(fd_.get(), 1), 0) << os_text(errno);
    // This must follow bind, which creates the file. It changes the file's owner, not the
    // descriptor's, and giving a file to another user needs root.
    EXPECT_EQ(::chown(path_.c_str(), uid, gid), 0) << os_text(errno);
}

// Closing a Unix socket leaves its file behind, so the file is removed here; fd_ closes itself
// afterwards.
ControlSocket::~ControlSocket() { ::unlink(path_.c_str()); }

std::string new_session_id() {
    // One generator serves all calls without a lock, so draw IDs before starting threads, as the
    // concurrent test does.
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        id += HEX[random() % 16];
    }
    return id;
}

std::string executable_directory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

namespace {

struct ProcessStat {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t group;
};

std::vector<ProcessStat> processes() {
    std::vector<ProcessStat> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid pgrp ..."; the command name may hold anything, so parse after ')'.
        std::string stat = read_file(entry.path().string() + "/stat");
        // The last ')' ends the name even if the name contains one: "7 (a) b) S 1 7" leaves " S 1
        // 7". A process that ended since the listing reads as empty and is skipped.
        auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        ProcessStat process{static_cast<pid_t>(std::stol(name)), 0, 0, 0};
        rest >> process.state >> process.ppid >> process.group;
        if (rest) {
            found.push_back(process);
        }
    }
    return found;
}

} // namespace

std::vector<ChildProcess> children() {
    std::vector<ChildProcess> found;
    for (const auto& process : processes()) {
        // Zombies count here, so an empty result means that ended children have been reaped too.
        if (process.ppid == ::getpid()) {
            found.push_back({process.pid, process.state});
        }
    }
    return found;
}

std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& process : processes()) {
        if (process.group == group && process.state != 'Z') {
            found.push_back(process.pid);
        }
    }
    return found;
}

std::size_t core_stderr_readers() {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // The kernel ends comm with a line feed, hence the one compared. A match adds 1; a thread
        // that is already gone reads as empty and adds 0.
        found += read_file(entry.path().string() + "/comm") == "core-stderr\n";
    }
    return found;
}

// A zombie keeps its /proc entry, so false means the process was reaped, not merely that it ended.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after a sleep that crosses the deadline.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool log_has(std::string_view line) {
    for (const auto& kept : snapshot_logs()) {
        if (kept == line) {
            return true;
        }
    }
    return false;
}

pid_t started_pid(const Reply& reply, std::string_view session_id) {
    EXPECT_EQ(reply.result_int(), 200u) << reply.body();
    // An error body has no pid to parse, so this returns first; callers stop on a pid that is not
    // above 0.
    if (reply.result_int() != 200) {
        return -1;
    }
    auto pid = boost::json::parse(reply.body().str()).as_object().at("pid").as_int64();
    EXPECT_EQ(reply.body(), "{\"sessionId\":\"" + std::string(session_id) + "\",\"pid\":" + std::to_string(pid) + "}");
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    return static_cast<pid_t>(pid);
}

std::string stopped_body(std::string_view session_id) {
    return "{\"sessionId\":\"" + std::string(session_id) + "\",\"stopped\":true}";
}

std::string not_stopped_body(std::string_view session_id, std::string_view reason) {
    return "{\"sessionId\":\"" + std::string(session_id) + "\",\"stopped\":false,\"reason\":\"" + std::string(reason) +
           "\"}";
}

std::string error_body(std::string_view code, std::string_view message) {
    return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}";
}

// Nothing is escaped, so the arguments must not need JSON escaping. Code "a", message "b" and 10
// give {"code":"a","message":"b","details":{"osError":10}}.
std::string error_body(std::string_view code, std::string_view message, int os_error) {
    return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) +
           "\",\"details\":{\"osError\":" + std::to_string(os_error) + "}}";
}

std::string os_text(int errnum) { return os_error_text(errnum); }

std::string read_file(const std::string& path) {
    // Plain reads: a /proc file of a process that ends meanwhile fails with ESRCH, and that
    // must read as empty rather than throw.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    char buffer[4096];
    ssize_t got;
    // Reads until the end because /proc files report a size of 0. A failure midway keeps what was
    // already read.
    while (fd.valid() && (got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// The mode is set before the rename, so the file never appears at `to` with another one. Putting a
// new file in place, rather than writing into the old one, also works while the old one is being
// executed. If chmod fails, `to` is left untouched.
void install_file(const std::string& from, const std::string& to, unsigned mode) {
    const std::string temporary = to + ".installing";
    std::filesystem::remove_all(temporary);
    std::filesystem::copy_file(from, temporary);
    ASSERT_EQ(::chmod(temporary.c_str(), mode), 0) << os_text(errno);
    std::filesystem::remove_all(to);
    std::filesystem::rename(temporary, to);
}

} // namespace vantrel::test
