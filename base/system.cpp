/*
 * Wraps Linux system calls so that a failure comes back as a Result carrying the errno, and a new
 * descriptor as a UniqueFd that owns it. The small helpers at the top each translate one return
 * convention: zero for success, a descriptor, a byte count, or an error number returned directly.
 * A wrapper passes its raw result to the helper that fits, often through retry, and TRY hands an
 * error on to the caller. Since errno is read after the call has returned, nothing that could
 * change it may come between the two.
 */
#include "base/system.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/system_error.hpp"

namespace vantrel::sys {

namespace {

// The one place an interrupted call is started again.
template <class Call>
auto retry(Call call) {
    while (true) {
        auto result = call();
        // errno means something only after a failure, so -1 is tested first; a successful call
        // with an old EINTR left in errno is not repeated.
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// For calls that answer 0 on success. Any other value counts as failure, so a call that succeeds
// with a descriptor, a count or an ID must not be passed here.
Status checked(int result) {
    if (result != 0) {
        return fail(last_os_error());
    }
    return {};
}

Result<UniqueFd> owned(int fd) {
    // 0 is a valid descriptor, which a process gets when its standard input is closed, so only
    // negative values are errors.
    if (fd < 0) {
        return fail(last_os_error());
    }
    return UniqueFd(fd);
}

Result<std::size_t> counted(ssize_t result) {
    // The sign has to be tested before the cast, which would turn -1 into the largest std::size_t.
    if (result < 0) {
        return fail(last_os_error());
    }
    return static_cast<std::size_t>(result);
}

// The calls that return their error instead of setting errno.
Status returned(int error) {
    if (error != 0) {
        return fail(os_error(error));
    }
    return {};
}

Result<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= to keep a byte for the terminating NUL: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 are refused. The copy below relies on this, as it takes size() +
    // 1 bytes.
    if (path.size() >= sizeof address.sun_path) {
        return fail(os_error(ENAMETOOLONG));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// `signal` handled by `handler` (SIG_IGN or SIG_DFL), with no signal blocked while it runs.
Status set_signal_action(int signal, sighandler_t handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return checked(::sigaction(signal, &action, nullptr));
}

} // namespace

Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
    return owned(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Result<int> descriptor_flags(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Success can be positive here, as FD_CLOEXEC is 1, so checked() would mistake a set flag for
    // an error.
    if (flags < 0) {
        return fail(last_os_error());
    }
    return flags;
}

Status set_descriptor_flags(int fd, int flags) { return checked(::fcntl(fd, F_SETFD, flags)); }

Status dup2(int from, int to) {
    // On success dup2 returns `to`, for example 1 for standard output, so only a negative result
    // is a failure.
    if (retry([&] { return ::dup2(from, to); }) < 0) {
        return fail(last_os_error());
    }
    return {};
}

Result<std::size_t> read(int fd, std::span<char> buffer) {
    return counted(retry([&] { return ::read(fd, buffer.data(), buffer.size()); }));
}

Result<std::string> read_all(int fd) {
    std::string text;
    char buffer[4096];
    // The count ends the loop when it is 0 and otherwise says how much of the buffer is new. An
    // error returns from the whole function, and the text gathered so far is dropped. On a pipe
    // this waits until every write end is closed.
    while (const std::size_t got = TRY(read(fd, buffer))) {
        text.append(buffer, got);
    }
    return text;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes: if 4 of 10 are written, the view shrinks to the
        // last 6 and the loop goes on. Empty input succeeds without a call.
        const ssize_t written = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) {
            return fail(last_os_error());
        }
        // Only a device that can take no more returns 0; trying again would spin.
        if (written == 0) {
            return fail(os_error(EIO));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<Pipe> pipe() {
    int fds[2];
    // The array has no values until pipe2 succeeds, so the error return must come before either
    // end is wrapped.
    TRY(checked(::pipe2(fds, O_CLOEXEC)));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::string> readlink(const std::string& path) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return fail(last_os_error());
        }
        // A target that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

Result<std::string> process_executable(std::optional<pid_t> pid) {
    return readlink(pid ? "/proc/" + std::to_string(*pid) + "/exe" : std::string("/proc/self/exe"));
}

Result<std::string> realpath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free; the text is copied into a string before that happens.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return fail(last_os_error());
    }
    return std::string(resolved.get());
}

Result<struct stat> stat(const std::string& path) {
    // The `struct` keyword is required: within this namespace the plain name stat means the
    // function.
    struct stat status {};
    TRY(checked(::stat(path.c_str(), &status)));
    return status;
}

Status access(const std::string& path, int mode) { return checked(::access(path.c_str(), mode)); }

Result<struct stat> lstat(const std::string& path) {
    struct stat status {};
    TRY(checked(::lstat(path.c_str(), &status)));
    return status;
}

Result<struct stat> fstat(int fd) {
    struct stat status {};
    TRY(checked(::fstat(fd, &status)));
    return status;
}

Status mkdir(const std::string& path, mode_t mode) { return checked(::mkdir(path.c_str(), mode)); }

Status unlink(const std::string& path) { return checked(::unlink(path.c_str())); }

Status rmdir(const std::string& path) { return checked(::rmdir(path.c_str())); }

Result<std::string> get_xattr(const std::string& path, const char* name) {
    char value[256];
    const ssize_t got = retry([&] { return ::getxattr(path.c_str(), name, value, sizeof value); });
    if (got < 0) {
        return fail(last_os_error());
    }
    // The kernel returns a length and no terminator, so the string is built from the count and
    // keeps any NUL bytes in the value. A value larger than the buffer fails with ERANGE.
    return std::string(value, static_cast<std::size_t>(got));
}

Status rename(const std::string& from, const std::string& to) { return checked(::rename(from.c_str(), to.c_str())); }

Status fsync(int fd) {
    return checked(retry([&] { return ::fsync(fd); }));
}

Status chmod(const std::string& path, mode_t mode) { return checked(::chmod(path.c_str(), mode)); }

Status fchmod(int fd, mode_t mode) { return checked(::fchmod(fd, mode)); }

Status flock(int fd, int operation) {
    // A blocking lock request can be interrupted while it waits; the retry resumes the wait.
    return checked(retry([&] { return ::flock(fd, operation); }));
}

Result<std::vector<std::string>> list_directory(int fd) {
    std::vector<std::string> names;
    // The kernel writes dirent64 records straight into these bytes and they are read in place
    // through a cast, so the buffer needs that type's alignment.
    alignas(dirent64) char buffer[8192];
    while (true) {
        const std::size_t got = TRY(counted(retry([&] { return ::getdents64(fd, buffer, sizeof buffer); })));
        if (got == 0) {
            return names;
        }
        for (std::size_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") {
                // The view points into the buffer, which the next getdents64 call overwrites, so
                // the name is copied here.
                names.emplace_back(name);
            }
            // Records vary in length with their names and include padding, so the step is d_reclen
            // and not sizeof(dirent64).
            offset += entry->d_reclen;
        }
    }
}

Result<UniqueFd> memfd_create(const char* name, unsigned int flags) {
    return owned(::memfd_create(name, flags | MFD_CLOEXEC));
}

// The kernel refuses seals with EPERM unless the memfd was created with MFD_ALLOW_SEALING.
Status add_seals(int fd, int seals) { return checked(::fcntl(fd, F_ADD_SEALS, seals)); }

Result<UniqueFd> socket(int domain, int type, int protocol) {
    return owned(::socket(domain, type | SOCK_CLOEXEC, protocol));
}

Status bind(int fd, const std::string& path) {
    const sockaddr_un address = TRY(unix_address(path));
    return checked(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

Status connect(int fd, const std::string& path) {
    const sockaddr_un address = TRY(unix_address(path));
    return checked(retry([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); }));
}

Status listen(int fd, int backlog) { return checked(::listen(fd, backlog)); }

Result<UniqueFd> accept(int fd, int flags) {
    return owned(retry([&] { return ::accept4(fd, nullptr, nullptr, flags | SOCK_CLOEXEC); }));
}

Result<ucred> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Three 4-byte IDs without padding, so the length comparison below accounts for every field.
    static_assert(sizeof(ucred) == 12);
    TRY(checked(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length)));
    // A shorter answer would leave IDs unset, and an unset uid reads as root's.
    if (length != sizeof credentials) {
        return fail(os_error(EPROTO));
    }
    return credentials;
}

Status setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    return checked(::setsockopt(fd, level, option, value, length));
}

Result<std::size_t> send(int fd, std::string_view bytes, int flags) {
    return counted(retry([&] { return ::send(fd, bytes.data(), bytes.size(), flags); }));
}

Result<std::size_t> recv(int fd, std::span<char> buffer, int flags) {
    return counted(retry([&] { return ::recv(fd, buffer.data(), buffer.size(), flags); }));
}

Result<std::size_t> sendmsg(int fd, const msghdr& message, int flags) {
    return counted(retry([&] { return ::sendmsg(fd, &message, flags); }));
}

Result<int> poll(std::span<pollfd> fds, int timeout_ms) {
    const int ready = retry([&] { return ::poll(fds.data(), fds.size(), timeout_ms); });
    if (ready < 0) {
        return fail(last_os_error());
    }
    return ready;
}

// The C library's syscall returns a long, hence the cast. No close-on-exec flag is passed because
// the kernel sets it on every pidfd.
Result<UniqueFd> pidfd_open(pid_t pid) { return owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Status kill(pid_t pid, int signal) { return checked(::kill(pid, signal)); }

Result<sigset_t> set_signal_mask(int how, const sigset_t& signals) {
    sigset_t previous;
    // `previous` is filled in only on success. A caller can restore it later by passing it back
    // with SIG_SETMASK.
    TRY(returned(::pthread_sigmask(how, &signals, &previous)));
    return previous;
}

Status ignore_signal(int signal) { return set_signal_action(signal, SIG_IGN); }

Result<UniqueFd> signalfd(const sigset_t& signals, int flags) {
    return owned(::signalfd(-1, &signals, flags | SFD_CLOEXEC));
}

Status change_signalfd(int fd, const sigset_t& signals) {
    // Passing an existing descriptor changes it in place and returns the same number. The result
    // is not wrapped by owned(), since a second owner would close the caller's descriptor.
    if (::signalfd(fd, &signals, 0) < 0) {
        return fail(last_os_error());
    }
    return {};
}

Result<std::optional<int>> waitpid(pid_t pid, int options) {
    int status = 0;
    const pid_t changed = retry([&] { return ::waitpid(pid, &status, options); });
    if (changed < 0) {
        return fail(last_os_error());
    }
    // An empty optional means no change yet, while a child that exited with 0 gives an optional
    // holding 0, so callers must test for presence, not for a nonzero value. The status is still
    // encoded: exit code 3 arrives as 768.
    if (changed == 0) {
        return std::optional<int>();
    }
    return std::optional<int>(status);
}

Result<siginfo_t> waitid(idtype_t type, id_t id, int options) {
    siginfo_t info{};
    TRY(checked(retry([&] { return ::waitid(type, id, &info, options); })));
    return info;
}

uid_t geteuid() { return ::geteuid(); }

Result<std::optional<std::string>> user_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The strings in `entry` point into `buffer`, so the name is copied out before both go away.
    // An unknown user is no error to getpwuid_r: it returns 0 and leaves `found` null.
    TRY(returned(::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)));
    if (found == nullptr) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(found->pw_name);
}

// A name over the limit is not shortened; the call fails with ERANGE.
Status set_thread_name(const char* name) { return returned(::pthread_setname_np(::pthread_self(), name)); }

// Walking a path one component at a time, and what a descriptor says of its file and mount.

Result<UniqueFd> openat(int directory, const std::string& name, int flags, mode_t mode) {
    return owned(retry([&] { return ::openat(directory, name.c_str(), flags | O_CLOEXEC, mode); }));
}

Result<std::size_t> pread(int fd, std::span<char> buffer, off_t offset) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        // Each round asks for what is still lacking: with a 100-byte buffer at offset 50, a first
        // read of 30 bytes is followed by one for 70 at offset 80. The descriptor's own file
        // position does not move.
        const std::size_t got = TRY(counted(retry([&] {
            return ::pread(fd, buffer.data() + total, buffer.size() - total, offset + static_cast<off_t>(total));
        })));
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

Result<std::optional<std::uint64_t>> mount_id(int fd) {
    struct statx status {};
    // The empty path with AT_EMPTY_PATH asks about `fd` itself. statx can succeed without filling
    // in every field requested, so stx_mask has to be checked before the ID is used.
    TRY(checked(::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status)));
    if ((status.stx_mask & STATX_MNT_ID) == 0) {
        return std::optional<std::uint64_t>();
    }
    return std::optional<std::uint64_t>(status.stx_mnt_id);
}

Result<UniqueFd> open_tree(int directory, const std::string& path, unsigned int flags) {
    return owned(::open_tree(directory, path.c_str(), flags | OPEN_TREE_CLOEXEC));
}

// ---- resource limits (the service's connection cap) ----

Result<rlim_t> open_files_limit() {
    rlimit limit{};
    TRY(checked(::getrlimit(RLIMIT_NOFILE, &limit)));
    return limit.rlim_cur;
}

// Supervision of children and the signal dispositions it relies on.

Status set_child_subreaper() { return checked(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)); }

Status pidfd_send_signal(int pidfd, int signal) {
    // With a null siginfo the kernel fills in the sender's details as it does for kill.
    return checked(static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)));
}

Status set_default_signal(int signal) { return set_signal_action(signal, SIG_DFL); }

// Takes the lowest free number from 0 up and sets close-on-exec in the same step, so a fork and
// exec in another thread cannot inherit the copy in between.
Result<UniqueFd> duplicate(int fd) { return owned(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Result<pid_t> getpgid(pid_t pid) {
    const pid_t group = ::getpgid(pid);
    // A group ID is positive, so checked() would not fit; a `pid` of 0 asks about the calling
    // process.
    if (group < 0) {
        return fail(last_os_error());
    }
    return group;
}

} // namespace vantrel::sys
