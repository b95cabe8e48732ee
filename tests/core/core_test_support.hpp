#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/unique_fd.hpp"
#include "service/hub/reply.hpp"

namespace vantrel::test {

// A made-up desktop user; it need not exist in /etc/passwd.
inline constexpr std::uint32_t OWNER_UID = 4242;
inline constexpr std::uint32_t OWNER_GID = 4343;

// Sets the service's owner variables, ignores SIGPIPE and keeps descriptors inherited from
// the test runner from reaching children, as in the service.
void act_as_service();

// A listening Unix socket at a fresh "/tmp/QuorvexSocket_<digits>.sock", owned by `uid`.
class ControlSocket {
public:
    explicit ControlSocket(std::uint32_t uid = OWNER_UID, std::uint32_t gid = OWNER_GID);
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    ~ControlSocket();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

// A well-formed random session ID.
std::string new_session_id();

// The directory of the test executable, where the helper code looks for the Core.
std::string executable_directory();

struct ChildProcess {
    pid_t pid;
    char state;
};

// This process's direct children, as /proc lists them.
std::vector<ChildProcess> children();

bool process_exists(pid_t pid);

// The processes of process group `group` that have not ended (zombies are left out).
std::vector<pid_t> live_group_members(pid_t group);

// The threads of this process that read a Core's standard error.
std::size_t core_stderr_readers();

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

bool log_has(std::string_view line);

// The pid of a 200 start reply, after checking that its body is exactly the expected JSON.
pid_t started_pid(const Reply& reply, std::string_view session_id);

std::string stopped_body(std::string_view session_id);
std::string not_stopped_body(std::string_view session_id, std::string_view reason);
std::string error_body(std::string_view code, std::string_view message);
// The same with the errno of the system call that failed.
std::string error_body(std::string_view code, std::string_view message, int os_error);

std::string os_text(int errnum);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Copies `from` to `to` through a temporary name and a rename, with mode `mode`.
void install_file(const std::string& from, const std::string& to, unsigned mode);

} // namespace vantrel::test
