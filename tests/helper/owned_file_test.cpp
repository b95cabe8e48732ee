#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fuse.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/owned_file.hpp"
#include "temp_dir.hpp"

// Root reading a file in a user's own runtime directory: a temporary directory stands for
// /run/user, and whatever the user may have put at the path is tried.
namespace vantrel {
namespace {

using testing::TempDir;

constexpr uid_t USER = 4242;
constexpr uid_t OTHER_USER = 4243;
constexpr std::size_t MOST = 4096;
// Put into every file the read must not show; none of it may ever come back.
const std::string SECRET = "root-only 0123456789abcdef0123456789abcdef";
const std::string SESSION_TEXT = "[session]\nid=0123456789abcdef0123456789abcdef\n";

struct Outcome {
    bool ok = false;
    std::string text;
    bool finished = false;
};

// The read runs in a child process that gets 5 seconds: a read that blocks is a failure of the
// test, not a test that never ends.
Outcome read_in_child(const std::string& base, const std::string& relative) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const Result<std::string> read = read_owned_file(base, relative, USER, MOST);
        const std::string reply = (read ? "1" : "0") + (read ? *read : read.error().report());
        const ssize_t ignored = ::write(ends[1], reply.data(), reply.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(ends[1]);
    Outcome outcome;
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{ends[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[8192];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) {
            outcome.finished = true;
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!reply.empty()) {
        outcome.ok = reply[0] == '1';
        outcome.text = reply.substr(1);
    }
    return outcome;
}

void own(const std::string& path, uid_t uid = USER) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void write_file(const std::string& path, const std::string& text, uid_t uid = USER, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    own(path, uid);
}

void make_dir(const std::string& path, uid_t uid = USER) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    own(path, uid);
}

TEST(ReadOwnedFile, ReadsOnlyARegularFileOfTheUserThroughTheUsersOwnDirectories) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the files to another user";
    }
    // Each case lays out base/4242/vantrel-vpn/... as the user might, and says what the read gives.
    struct Case {
        const char* name;
        std::function<void(const std::string& base, const std::string& dir)> lay_out;
        // What the read gives, or nothing for a refusal.
        std::optional<std::string> read;
        const char* relative = "4242/vantrel-vpn/session";
    };
    const Case cases[] = {
        {"a well-formed file", [](auto&, auto& dir) { write_file(dir + "/session", SESSION_TEXT); }, SESSION_TEXT},
        {"a file of exactly the most bytes",
         [](auto&, auto& dir) { write_file(dir + "/session", std::string(MOST, 'x')); }, std::string(MOST, 'x')},
        {"a FIFO",
         [](auto&, auto& dir) {
             ASSERT_EQ(::mkfifo((dir + "/session").c_str(), 0600), 0);
             own(dir + "/session");
         },
         std::nullopt},
        {"a link to /dev/zero",
         [](auto&, auto& dir) {
             ASSERT_EQ(::symlink("/dev/zero", (dir + "/session").c_str()), 0);
             own(dir + "/session");
         },
         std::nullopt},
        {"a link to a root-only file",
         [](auto& base, auto& dir) {
             write_file(base + "/root-only", SESSION_TEXT + SECRET, 0);
             ASSERT_EQ(::symlink((base + "/root-only").c_str(), (dir + "/session").c_str()), 0);
             own(dir + "/session");
         },
         std::nullopt},
        {"a hard link to a root-only file",
         [](auto& base, auto& dir) {
             write_file(base + "/root-only", SESSION_TEXT + SECRET, 0);
             ASSERT_EQ(::link((base + "/root-only").c_str(), (dir + "/session").c_str()), 0);
         },
         std::nullopt},
        {"a 1 GiB sparse file",
         [](auto&, auto& dir) {
             write_file(dir + "/session", SESSION_TEXT + SECRET);
             ASSERT_EQ(::truncate((dir + "/session").c_str(), off_t{1} << 30), 0);
         },
         std::nullopt},
        {"a file one byte over the most",
         [](auto&, auto& dir) { write_file(dir + "/session", SECRET + std::string(MOST + 1 - SECRET.size(), 'x')); },
         std::nullopt},
        {"a directory", [](auto&, auto& dir) { make_dir(dir + "/session"); }, std::nullopt},
        {"a linked directory",
         [](auto& base, auto& dir) {
             make_dir(base + "/elsewhere");
             write_file(base + "/elsewhere/session", SESSION_TEXT + SECRET);
             ASSERT_EQ(::rmdir(dir.c_str()), 0);
             ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), dir.c_str()), 0);
             own(dir);
         },
         std::nullopt},
        {"a linked runtime directory",
         [](auto& base, auto& dir) {
             write_file(dir + "/session", SESSION_TEXT + SECRET);
             ASSERT_EQ(::rename((base + "/4242").c_str(), (base + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/4242").c_str()), 0);
             own(base + "/4242");
         },
         std::nullopt},
        {"a directory of another user",
         [](auto&, auto& dir) {
             write_file(dir + "/session", SESSION_TEXT + SECRET);
             own(dir, OTHER_USER);
         },
         std::nullopt},
        {"a runtime directory of root",
         [](auto& base, auto& dir) {
             write_file(dir + "/session", SESSION_TEXT + SECRET);
             own(base + "/4242", 0);
         },
         std::nullopt},
        {"a file of another user",
         [](auto&, auto& dir) { write_file(dir + "/session", SESSION_TEXT + SECRET, OTHER_USER); }, std::nullopt},
        {"a way out through ..", [](auto& base, auto&) { write_file(base + "/session", SESSION_TEXT + SECRET); },
         std::nullopt, "4242/../session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string base = temp.path().string();
        make_dir(base + "/4242");
        make_dir(base + "/4242/vantrel-vpn");
        c.lay_out(base, base + "/4242/vantrel-vpn");
        if (HasFatalFailure()) {
            return;
        }
        const Outcome outcome = read_in_child(base, c.relative);
        ASSERT_TRUE(outcome.finished) << "the read did not finish within 5 seconds";
        EXPECT_EQ(outcome.ok, c.read.has_value()) << outcome.text;
        if (c.read) {
            EXPECT_EQ(outcome.text, *c.read);
        } else {
            // The refusal names the path and why, and holds nothing of what lies there.
            EXPECT_EQ(outcome.text.find("[session]"), std::string::npos) << outcome.text;
            EXPECT_EQ(outcome.text.find(SECRET), std::string::npos) << outcome.text;
        }
    }
}

// Where the user may mount a FUSE file system (fusermount lets them, on any directory of theirs)
// every step the read takes would wait on the user's daemon, and a request the daemon has taken
// holds the reader beyond even SIGKILL: the read never goes into one. Here the daemon answers
// INIT and then takes no request, so a reader that went in can still be killed.
TEST(ReadOwnedFile, NeverGoesIntoAFileSystemTheUserMounted) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/fuse, to mount a FUSE file system";
    }
    for (const std::string mounted : {"4242", "4242/vantrel-vpn"}) {
        SCOPED_TRACE("a FUSE file system at " + mounted);
        TempDir temp;
        const std::string base = temp.path().string();
        make_dir(base + "/4242");
        make_dir(base + "/4242/vantrel-vpn");
        write_file(base + "/4242/vantrel-vpn/session", SESSION_TEXT);
        // The mount lives in a mount namespace of a child of its own, which reports the outcome
        // of the read in its exit status: 0 refused promptly, 1 read, 2 did not finish.
        const pid_t sandbox = ::fork();
        ASSERT_GE(sandbox, 0);
        if (sandbox == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                ::_exit(3);
            }
            const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
            const std::string options =
                "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=4242,group_id=4242,allow_other";
            if (fuse < 0 || ::mount("vantrel-test", (base + "/" + mounted).c_str(), "fuse.vantrel-test",
                                    MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                ::_exit(4);
            }
            std::vector<char> request(FUSE_MIN_READ_BUFFER * 2);
            const ssize_t got = ::read(fuse, request.data(), request.size());
            fuse_in_header in{};
            if (got < static_cast<ssize_t>(sizeof in)) {
                ::_exit(5);
            }
            std::memcpy(&in, request.data(), sizeof in);
            struct {
                fuse_out_header header;
                fuse_init_out init;
            } reply{};
            reply.header = {sizeof reply, 0, in.unique};
            reply.init.major = FUSE_KERNEL_VERSION;
            reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
            reply.init.max_write = 4096;
            if (in.opcode != FUSE_INIT || ::write(fuse, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
                ::_exit(6);
            }
            const Outcome outcome = read_in_child(base, "4242/vantrel-vpn/session");
            ::umount2((base + "/" + mounted).c_str(), MNT_DETACH);
            ::_exit(!outcome.finished ? 2 : outcome.ok ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(sandbox, &status, 0), sandbox);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read through the mount, 2: waited on its daemon, 3+: no mount";
    }
}

} // namespace
} // namespace vantrel
