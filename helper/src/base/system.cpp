#include "base/system.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/system_error.hpp"

namespace vantrel::sys {

namespace {

// The one place an interrupted call is started again.
template <class Call>
auto retry(Call call) {
    while (true) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

Status checked(int result) {
    if (result != 0) {
        return fail(last_os_error());
    }
    return {};
}

Result<UniqueFd> owned(int fd) {
    if (fd < 0) {
        return fail(last_os_error());
    }
    return UniqueFd(fd);
}

} // namespace

Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
    return owned(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Result<std::size_t> read(int fd, std::span<char> buffer) {
    const ssize_t got = retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (got < 0) {
        return fail(last_os_error());
    }
    return static_cast<std::size_t>(got);
}

Result<std::string> read_all(int fd) {
    std::string text;
    char buffer[4096];
    while (const std::size_t got = TRY(read(fd, buffer))) {
        text.append(buffer, got);
    }
    return text;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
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
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return fail(last_os_error());
    }
    return std::string(resolved.get());
}

Result<struct stat> stat(const std::string& path) {
    struct stat status {};
    TRY(checked(::stat(path.c_str(), &status)));
    return status;
}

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

Status rename(const std::string& from, const std::string& to) { return checked(::rename(from.c_str(), to.c_str())); }

Status fsync(int fd) { return checked(retry([&] { return ::fsync(fd); })); }

Status chmod(const std::string& path, mode_t mode) { return checked(::chmod(path.c_str(), mode)); }

Status fchmod(int fd, mode_t mode) { return checked(::fchmod(fd, mode)); }

Status flock(int fd, int operation) { return checked(retry([&] { return ::flock(fd, operation); })); }

Result<UniqueFd> memfd_create(const char* name, unsigned int flags) {
    return owned(::memfd_create(name, flags | MFD_CLOEXEC));
}

Status add_seals(int fd, int seals) { return checked(::fcntl(fd, F_ADD_SEALS, seals)); }

Result<int> poll(std::span<pollfd> fds, int timeout_ms) {
    const int ready = retry([&] { return ::poll(fds.data(), fds.size(), timeout_ms); });
    if (ready < 0) {
        return fail(last_os_error());
    }
    return ready;
}

Result<UniqueFd> pidfd_open(pid_t pid) { return owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Status kill(pid_t pid, int signal) { return checked(::kill(pid, signal)); }

Result<std::optional<int>> waitpid(pid_t pid, int options) {
    int status = 0;
    const pid_t changed = retry([&] { return ::waitpid(pid, &status, options); });
    if (changed < 0) {
        return fail(last_os_error());
    }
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

} // namespace vantrel::sys
