#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "entry.hpp"
#include "helper_process.hpp"
#include "http_client.hpp"
#include "peer.hpp"
#include "service_fixture.hpp"

// The real helper, built with the test Core beside it, started the way a careless parent
// would start it.
namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string ADDRESS = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + "9.sock";
constexpr std::string_view SESSION_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view SESSION_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string start_body(std::string_view session) {
    return R"({"address":")" + ADDRESS + R"(","sessionId":")" + std::string(session) + R"("})";
}

std::string stop_body(std::string_view session) { return R"({"sessionId":")" + std::string(session) + R"("})"; }

std::string stopped(std::string_view session) {
    return R"({"sessionId":")" + std::string(session) + R"(","stopped":true})";
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A live process with the owner's real uid at `pid`: a Core's descendant, not a stranger that
// took its number.
bool runs_as_owner(pid_t pid) {
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("\nState:\tZ") == std::string::npos &&
           status.find("\nUid:\t" + std::to_string(SERVICE_OWNER) + "\t") != std::string::npos;
}

// The pid the newest test Core's descendant names in the log, once it shows: the one after
// `previous`, if that was named already.
pid_t logged_descendant(HttpClient& client, pid_t previous) {
    const std::string prefix = "test core descendant ";
    for (int i = 0; i < 250; ++i) {
        auto logs = client.request(get_request("/logs"));
        if (!logs) {
            return -1;
        }
        if (auto at = logs->body.rfind(prefix); at != std::string::npos) {
            const auto pid = static_cast<pid_t>(std::stol(logs->body.substr(at + prefix.size())));
            if (pid != previous) {
                return pid;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

class CarelessStart : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(make_owned_socket_file(ADDRESS, SERVICE_OWNER, SERVICE_OWNER));
    }

    void TearDown() override {
        for (pid_t pid : descendants) {
            if (runs_as_owner(pid)) {
                ::kill(pid, SIGKILL);
            }
        }
        ::unlink(ADDRESS.c_str());
    }

    std::vector<pid_t> descendants;
};

// An ignored SIGCHLD survives exec. Kept, it has the kernel reap every Core the moment it
// ends, so the helper could neither wait for a Core nor tell that its pid was free again.
TEST_F(CarelessStart, HelperStartedWithSigchldIgnoredStillStopsItsCoresAndWhatTheyLeave) {
    HelperLaunch launch = service_launch();
    launch.binary = "/usr/bin/python3";
    launch.args = {"-c",
                   "import os, signal, sys\n"
                   "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n",
                   TEST_HELPER_DIR "/helper"};
    launch.env["VANTREL_TEST_CORE"] = "escape-setsid-stop";
    HelperProcess helper(launch);
    ASSERT_TRUE(helper.wait_for_socket(SERVICE_SOCKET));
    ASSERT_EQ(read_text("/proc/" + std::to_string(helper.pid()) + "/comm"), "helper\n");
    HttpClient client = owner_client();

    for (std::string_view session : {SESSION_A, SESSION_B}) {
        auto started = client.request(post_request("/start", start_body(session)));
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, 200u) << started->body;
        const pid_t descendant = logged_descendant(client, descendants.empty() ? -1 : descendants.back());
        ASSERT_GT(descendant, 0);
        descendants.push_back(descendant);
        ASSERT_TRUE(runs_as_owner(descendant)) << client.request(get_request("/logs"))->body;

        auto stop = client.request(post_request("/stop", stop_body(session)));
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->body, stopped(session));
        // The descendant left the Core's session, and still ends with it.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (runs_as_owner(descendant) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(runs_as_owner(descendant)) << "descendant " << descendant;
    }
    auto logs = client.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body.find("Helper could not"), std::string::npos) << logs->body;
    expect_clean_stop(helper);
}

TEST(LinkProtection, EachSysctlThatIsOffIsNamedAndAMissingOneSaysNothing) {
    char directory[] = "/tmp/link-protection-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string dir = directory;
    const auto set = [&](const char* name, const char* value) { std::ofstream(dir + "/" + name) << value; };

    EXPECT_TRUE(link_protection_warnings(dir).empty()) << "neither file exists";
    set("protected_symlinks", "1\n");
    set("protected_hardlinks", "1\n");
    EXPECT_TRUE(link_protection_warnings(dir).empty());
    set("protected_hardlinks", "0\n");
    auto warnings = link_protection_warnings(dir);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("fs.protected_hardlinks is 0"), std::string::npos) << warnings[0];
    set("protected_symlinks", "0\n");
    warnings = link_protection_warnings(dir);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("fs.protected_symlinks is 0"), std::string::npos) << warnings[0];
    // fs.protected_hardlinks also takes 2; anything but 0 protects.
    set("protected_hardlinks", "2\n");
    EXPECT_EQ(link_protection_warnings(dir).size(), 1u);
    for (const char* name : {"protected_symlinks", "protected_hardlinks"}) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(directory);
}

} // namespace
} // namespace vantrel::testing
