#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

// The system calls the helper makes, one function each. Every one retries EINTR itself, returns
// each new descriptor as a close-on-exec UniqueFd and fails with the errno in its error, so the
// code above needs neither retry loops nor errno.
namespace vantrel::sys {

// O_CLOEXEC is always added to `flags`.
Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);

// The descriptor flags (FD_CLOEXEC); fails with EBADF when `fd` is not open.
Result<int> descriptor_flags(int fd);
Status set_descriptor_flags(int fd, int flags);

// Makes `to` a copy of `from`. Unlike every other descriptor the layer hands out, `to` is kept
// across exec: this is how a standard stream is put in place.
Status dup2(int from, int to);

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
// access(2): whether the real user may use `path` as `mode` (R_OK, W_OK, X_OK) asks.
Status access(const std::string& path, int mode);

Status mkdir(const std::string& path, mode_t mode);
Status unlink(const std::string& path);
Status rmdir(const std::string& path);
// The value of extended attribute `name` of the file at `path` (at most 256 bytes).
Result<std::string> get_xattr(const std::string& path, const char* name);
Status rename(const std::string& from, const std::string& to);
Status fsync(int fd);
Status chmod(const std::string& path, mode_t mode);
Status fchmod(int fd, mode_t mode);
Status flock(int fd, int operation);

// The names in the directory open at `fd`, without "." and "..", from its current position to
// its end. Nothing but `fd` is opened, so a listing of /proc/self/fd shows `fd` and no other
// descriptor of its own.
Result<std::vector<std::string>> list_directory(int fd);

Result<UniqueFd> memfd_create(const char* name, unsigned int flags);
Status add_seals(int fd, int seals);

// SOCK_CLOEXEC is always added to `type`.
Result<UniqueFd> socket(int domain, int type, int protocol = 0);

// Binds or connects to the Unix socket at `path`; a path too long for an address fails with
// ENAMETOOLONG.
Status bind(int fd, const std::string& path);
Status connect(int fd, const std::string& path);

Status listen(int fd, int backlog);

// A connection waiting on listening socket `fd`; SOCK_CLOEXEC is always added to `flags`.
Result<UniqueFd> accept(int fd, int flags);

// The process, user and group the kernel recorded for the other end of Unix socket `fd`.
Result<ucred> peer_credentials(int fd);

Status setsockopt(int fd, int level, int option, const void* value, socklen_t length);

// The number of bytes sent or received; a receive of 0 is end of stream.
Result<std::size_t> send(int fd, std::string_view bytes, int flags);
Result<std::size_t> recv(int fd, std::span<char> buffer, int flags);
Result<std::size_t> sendmsg(int fd, const msghdr& message, int flags);

// The number of descriptors with events.
Result<int> poll(std::span<pollfd> fds, int timeout_ms);

// A descriptor that becomes readable when process `pid` ends.
Result<UniqueFd> pidfd_open(pid_t pid);

Status kill(pid_t pid, int signal);

// Sets the calling thread's signal mask as pthread_sigmask does, and returns the mask it had.
Result<sigset_t> set_signal_mask(int how, const sigset_t& signals);

Status ignore_signal(int signal);

// A descriptor that reads the pending `signals` that the mask blocks; SFD_CLOEXEC is always
// added to `flags`.
Result<UniqueFd> signalfd(const sigset_t& signals, int flags);

// Replaces the signals an existing signalfd reads.
Status change_signalfd(int fd, const sigset_t& signals);

// The wait status of the child, or nothing when WNOHANG is among `options` and it still runs.
Result<std::optional<int>> waitpid(pid_t pid, int options);

// si_pid is 0 when WNOHANG is among `options` and no child has changed state.
Result<siginfo_t> waitid(idtype_t type, id_t id, int options);

// Cannot fail.
uid_t geteuid();

// The name of user `uid`, or nothing when the user database has no such user.
Result<std::optional<std::string>> user_name(uid_t uid);

// Names the calling thread for ps and the debugger; at most 15 bytes.
Status set_thread_name(const char* name);

// Walking a path one component at a time, and what a descriptor says of its file and mount.

// O_CLOEXEC is always added to `flags`; with O_PATH the descriptor names the file without
// opening it, and with O_NOFOLLOW a link is opened as the link.
Result<UniqueFd> openat(int directory, const std::string& name, int flags, mode_t mode = 0);

// Reads at most `buffer.size()` bytes at `offset`; fewer only at end of file.
Result<std::size_t> pread(int fd, std::span<char> buffer, off_t offset);

// The ID of the mount that `fd` lies on, as /proc/self/mountinfo numbers it, or nothing when
// the kernel does not say (before Linux 5.8).
Result<std::optional<std::uint64_t>> mount_id(int fd);

// A detached copy of the mount tree at `path` relative to `directory` (open_tree);
// OPEN_TREE_CLOEXEC is always added to `flags`. Without AT_RECURSIVE the copy holds that one
// mount alone, so what other mounts cover shows through.
Result<UniqueFd> open_tree(int directory, const std::string& path, unsigned int flags);

// ---- resource limits (the service's connection cap) ----

// The soft limit on open descriptors (RLIMIT_NOFILE); RLIM_INFINITY when there is none.
Result<rlim_t> open_files_limit();

// Supervision of children and the signal dispositions it relies on.

// Makes this process the reaper of its descendants' orphans (PR_SET_CHILD_SUBREAPER): a
// process whose parent ends is re-parented here instead of to init.
Status set_child_subreaper();

// Sends `signal` to the process that `pidfd` refers to, never to a later owner of its pid.
Status pidfd_send_signal(int pidfd, int signal);

// Puts `signal` back to its default action, with no flags (SA_NOCLDWAIT among them).
Status set_default_signal(int signal);

// A close-on-exec copy of `fd`.
Result<UniqueFd> duplicate(int fd);

// The process group of process `pid`.
Result<pid_t> getpgid(pid_t pid);

} // namespace vantrel::sys
