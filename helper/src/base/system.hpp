#pragma once

#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

// The system calls the helper makes, one function each. Every one retries EINTR itself, returns
// each new descriptor as a close-on-exec UniqueFd and fails with the errno in its error, so the
// code above needs neither retry loops nor errno.
namespace vantrel::sys {

// O_CLOEXEC is always added to `flags`.
Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);

// Reads at most `buffer.size()` bytes; 0 is end of stream.
Result<std::size_t> read(int fd, std::span<char> buffer);

// Reads to end of stream.
Result<std::string> read_all(int fd);

Status write_all(int fd, std::string_view bytes);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> pipe();

// The target of a symbolic link, however long.
Result<std::string> readlink(const std::string& path);

// The path the kernel shows for the executable of process `pid`, or of this process when none
// is given: a program replaced or removed since it started ends in " (deleted)".
Result<std::string> process_executable(std::optional<pid_t> pid = std::nullopt);

Result<std::string> realpath(const std::string& path);

Result<struct stat> stat(const std::string& path);
Result<struct stat> lstat(const std::string& path);
Result<struct stat> fstat(int fd);

Status mkdir(const std::string& path, mode_t mode);
Status unlink(const std::string& path);
Status rename(const std::string& from, const std::string& to);
Status fsync(int fd);
Status chmod(const std::string& path, mode_t mode);
Status fchmod(int fd, mode_t mode);
Status flock(int fd, int operation);

Result<UniqueFd> memfd_create(const char* name, unsigned int flags);
Status add_seals(int fd, int seals);

// The number of descriptors with events.
Result<int> poll(std::span<pollfd> fds, int timeout_ms);

// A descriptor that becomes readable when process `pid` ends.
Result<UniqueFd> pidfd_open(pid_t pid);

Status kill(pid_t pid, int signal);

// The wait status of the child, or nothing when WNOHANG is among `options` and it still runs.
Result<std::optional<int>> waitpid(pid_t pid, int options);

// si_pid is 0 when WNOHANG is among `options` and no child has changed state.
Result<siginfo_t> waitid(idtype_t type, id_t id, int options);

} // namespace vantrel::sys
