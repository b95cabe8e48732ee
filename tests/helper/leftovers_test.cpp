#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/leftovers.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every process below this one, zombies included.
std::vector<pid_t> below_self() {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_file("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid) {
            children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    std::vector<pid_t> found = children[::getpid()];
    for (std::size_t next = 0; next < found.size(); ++next) {
        const auto& more = children[found[next]];
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

// The cgroup v2 line of /proc/self/cgroup, without "0::".
std::string own_cgroup() {
    std::istringstream lines(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0::")) {
            return line.substr(3);
        }
    }
    return "";
}

std::string unified_root() {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (std::filesystem::exists(std::string(root) + "/cgroup.subtree_control")) {
            return root;
        }
    }
    return "";
}

void move_self(const std::string& cgroup_directory) { std::ofstream(cgroup_directory + "/cgroup.procs") << "0"; }

// This test process inside a cgroup of its own for the test's length, marked as systemd marks
// a cgroup it delegates, so that ChildCgroup makes the child's cgroups below it.
class DelegatedCgroup {
public:
    DelegatedCgroup() {
        const std::string root = unified_root();
        if (::geteuid() != 0 || root.empty() || own_cgroup().empty()) {
            return;
        }
        former_ = root + own_cgroup();
        path_ = root + "/vantrel-leftovers-test-" + std::to_string(::getpid());
        if (::mkdir(path_.c_str(), 0755) != 0 || ::setxattr(path_.c_str(), "trusted.delegate", "1", 1, 0) != 0 ||
            !std::filesystem::exists(path_ + "/cgroup.kill")) {
            ::rmdir(path_.c_str());
            path_.clear();
            return;
        }
        move_self(path_);
    }
    DelegatedCgroup(const DelegatedCgroup&) = delete;
    DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;
    ~DelegatedCgroup() {
        if (path_.empty()) {
            return;
        }
        move_self(former_);
        // A child cgroup the code under test left behind goes too, so the test's own can.
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            if (entry.is_directory()) {
                std::ofstream(entry.path() / "cgroup.kill") << "1";
                ::rmdir(entry.path().c_str());
            }
        }
        ::rmdir(path_.c_str());
    }

    bool usable() const { return !path_.empty(); }

private:
    std::string former_;
    std::string path_;
};

// Four processes that leave the child's session and keep starting more, each in a session of
// its own, until 40 each are there; the child exits soon after.
const char* const FORKERS =
    "cat /proc/$$/cgroup > \"$1\"; for i in 1 2 3 4; do perl -MPOSIX -e 'POSIX::setsid(); "
    "for (1..40) { my $c = fork; if (defined $c && $c == 0) { POSIX::setsid(); exec q(sleep), 600 } "
    "select(undef, undef, undef, 0.005) } sleep 600' </dev/null >/dev/null 2>&1 & done; sleep 0.3";

enum class Path { Freeze, Cgroup };

class Leftovers : public ::testing::TestWithParam<Path> {};

// Whatever the child left below the helper (a subreaper) is ended and reaped once the child
// ends: by its own cgroup where the helper was given one to manage, by freezing and killing
// otherwise. The cgroup is removed afterwards, and nothing of the child is left.
TEST_P(Leftovers, NothingTheChildStartedOutlivesIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    std::optional<DelegatedCgroup> delegated;
    if (GetParam() == Path::Cgroup) {
        delegated.emplace();
    }
    if (delegated && !delegated->usable()) {
        GTEST_SKIP() << "needs root and a cgroup v2 with cgroup.kill";
    }
    auto cgroup = ChildCgroup::create();
    ASSERT_TRUE(cgroup) << cgroup.error().report();
    ASSERT_EQ(cgroup->has_value(), GetParam() == Path::Cgroup);
    const std::string cgroup_path = *cgroup ? (*cgroup)->path() : "";

    TempDir directory;
    const std::string seen = (directory.path() / "cgroup").string();
    ChildPlan plan;
    plan.program = "/bin/sh";
    plan.arguments = {"-c", FORKERS, "sh", seen};
    plan.cgroup_procs = *cgroup ? (*cgroup)->procs() : -1;
    auto child = spawn(plan);
    ASSERT_TRUE(child) << child.error().report();
    auto handle = child->duplicate_handle();
    ASSERT_TRUE(handle);
    end_leftovers_when_ended(std::move(*handle), std::move(*cgroup));
    // The forkers are at work when the child ends.
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(below_self().empty());
    ASSERT_TRUE(wait_for_exit(child->pid()));
    end_leftovers();

    EXPECT_TRUE(wait_for_leftovers(5s));
    EXPECT_EQ(below_self(), std::vector<pid_t>());
    if (GetParam() == Path::Cgroup) {
        EXPECT_NE(read_file(seen).find(cgroup_path.substr(unified_root().size())), std::string::npos)
            << "the child ran in its own cgroup: " << read_file(seen);
        EXPECT_FALSE(std::filesystem::exists(cgroup_path));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Leftovers, ::testing::Values(Path::Freeze, Path::Cgroup),
                         [](const auto& info) { return info.param == Path::Cgroup ? "Cgroup" : "Freeze"; });

char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

void* sleep_forever(void*) {
    while (true) {
        ::pause();
    }
}

// A process whose first thread has ended while another runs on shows as a zombie in /proc, yet
// lives (and could fork on); the freezing rounds end it like any other, and nothing is left.
TEST(Leftovers, AProcessWhoseFirstThreadEndedIsEndedToo) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // Its child is adopted by this test process once it exits.
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            pthread_t thread;
            if (::pthread_create(&thread, nullptr, sleep_forever, nullptr) != 0) {
                ::_exit(1);
            }
            ::syscall(SYS_exit, 0);
        }
        (void)!::write(report[1], &orphan, sizeof orphan);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t orphan = -1;
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    ASSERT_GT(orphan, 0);
    for (int tries = 0; tries < 200 && state_of(orphan) != 'Z'; ++tries) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(state_of(orphan), 'Z');
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(orphan) + "/task"));

    end_leftovers();
    EXPECT_TRUE(wait_for_leftovers(5s));
    EXPECT_EQ(below_self(), std::vector<pid_t>());
    if (!below_self().empty()) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, nullptr, 0);
        (void)wait_for_leftovers(5s);
    }
}

// A Core may make cgroups of its own below its cgroup; they are ended and removed with it, so
// the sweep finishes and the next start does not wait on it.
TEST(Leftovers, CgroupsBelowTheChildsCgroupGoWithIt) {
    DelegatedCgroup delegated;
    if (!delegated.usable()) {
        GTEST_SKIP() << "needs root and a cgroup v2 with cgroup.kill";
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    auto cgroup = ChildCgroup::create();
    ASSERT_TRUE(cgroup && cgroup->has_value());
    const std::string path = (*cgroup)->path();
    const std::string nested = path + "/inner/deeper";
    ASSERT_TRUE(std::filesystem::create_directories(nested));
    const int procs = ::open((nested + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(procs, 0);
    ChildPlan plan;
    plan.program = "/bin/sleep";
    plan.arguments = {"600"};
    plan.cgroup_procs = procs;
    auto child = spawn(plan);
    ::close(procs);
    ASSERT_TRUE(child) << child.error().report();
    const pid_t pid = child->pid();

    end_leftovers(std::move(*cgroup));
    // The child is spawn()'s own, so the sweep leaves the reap to its owner.
    EXPECT_TRUE(wait_for_exit(pid));
    EXPECT_TRUE(wait_for_leftovers(5s));
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace vantrel
