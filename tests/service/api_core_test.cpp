#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstring>
#include <dirent.h>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "helper_process.hpp"
#include "http_client.hpp"
#include "peer.hpp"
#include "service/hub/core_verification.hpp"
#include "service_fixture.hpp"

// The whole road of a request: the real helper, built with the digest of the test Core that
// lies beside it, serving over its socket, with the Core's behaviour chosen per test.
namespace vantrel::testing {
namespace {

constexpr std::uint32_t OWNER = SERVICE_OWNER;
const std::string& SOCKET = SERVICE_SOCKET;
// The machine's own /tmp (the build may live there), with a name of this process's own.
const std::string ADDRESS = "/tmp/QuorvexSocket_" + std::to_string(::getpid()) + ".sock";
constexpr std::string_view SESSION_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view SESSION_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string core_digest() {
    UniqueFd core(::open(TEST_HELPER_DIR "/VantrelCore", O_RDONLY | O_CLOEXEC));
    auto digest = sha256_hex(core.get());
    return digest ? *digest : std::string();
}

bool process_alive(pid_t pid) {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd stat_file(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_file.valid()) {
        return false;
    }
    char buffer[512] = {};
    ssize_t n = ::read(stat_file.get(), buffer, sizeof buffer - 1);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

pid_t pid_of(const std::string& start_body) {
    auto at = start_body.find("\"pid\":");
    return at == std::string::npos ? -1 : std::stoi(start_body.substr(at + 6));
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::string start_body(std::string_view session) {
    return R"({"address":")" + ADDRESS + R"(","sessionId":")" + std::string(session) + R"("})";
}

std::string stop_body(std::string_view session) { return R"({"sessionId":")" + std::string(session) + R"("})"; }

// Waits until the helper log holds `text`: the test Core prints its line only once its
// signal handling is in place, so a stop sent earlier would race with the shell's start-up.
bool log_shows(HttpClient& client, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto logs = client.request(get_request("/logs"));
        if (!logs) {
            return false;
        }
        if (logs->body.find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ApiWithCore : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The owner's control socket.
        ASSERT_TRUE(make_owned_socket_file(ADDRESS, OWNER, OWNER));
    }

    void TearDown() override { ::unlink(ADDRESS.c_str()); }

    std::unique_ptr<HelperProcess> start_helper(const char* core_behaviour) {
        HelperLaunch launch = service_launch();
        launch.binary = TEST_HELPER_DIR "/helper";
        launch.env["VANTREL_TEST_CORE"] = core_behaviour;
        auto helper = std::make_unique<HelperProcess>(launch);
        EXPECT_TRUE(helper->wait_for_socket(SOCKET));
        return helper;
    }

    HttpClient owner() { return HttpClient(connect_as(OWNER, OWNER, SOCKET)); }
};

TEST_F(ApiWithCore, RoundTripThroughTheSocket) {
    auto helper = start_helper("obey");
    HttpClient client = owner();

    auto ping = client.request(get_request("/ping?coreSha256=" + core_digest()));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200u);
    EXPECT_EQ(ping->body, TEST_HELPER_DIR "/helper");
    EXPECT_EQ(ping->header("x-quorvex-helper-protocol"), "6");

    auto started = client.request(post_request("/start", start_body(SESSION_A)));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    const pid_t core = pid_of(started->body);
    EXPECT_EQ(started->body, R"({"sessionId":")" + std::string(SESSION_A) + R"(","pid":)" + std::to_string(core) + "}");
    EXPECT_TRUE(process_alive(core));
    ASSERT_TRUE(log_shows(client, "test core started: 1 argument(s): "));

    auto mismatch = client.request(post_request("/stop", stop_body(SESSION_B)));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->status, 409u);
    EXPECT_EQ(mismatch->body,
              R"({"sessionId":")" + std::string(SESSION_B) + R"(","stopped":false,"reason":"sessionMismatch"})");

    auto stopped = client.request(post_request("/stop", stop_body(SESSION_A)));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->body, R"({"sessionId":")" + std::string(SESSION_A) + R"(","stopped":true})");
    EXPECT_FALSE(process_alive(core));

    auto logs = client.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_NE(logs->body.find("test core started: 1 argument(s): "), std::string::npos) << logs->body;
    EXPECT_NE(logs->body.find(ADDRESS), std::string::npos);

    helper->signal(SIGTERM);
    auto status = helper->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(helper->standard_error(), "");
}

TEST_F(ApiWithCore, OtherRequestsAreAnsweredWhileAStopWaitsOutACore) {
    auto helper = start_helper("ignore-term");
    HttpClient stopper = owner();
    HttpClient other = owner();
    auto started = stopper.request(post_request("/start", start_body(SESSION_A)));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    ASSERT_TRUE(log_shows(other, "test core ignores SIGTERM"));

    // The Core ignores SIGTERM, so this stop holds the Core lock for about three seconds.
    ASSERT_TRUE(stopper.send(post_request("/stop", stop_body(SESSION_A))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& target : {"/ping?coreSha256=" + core_digest(), std::string("/logs")}) {
        auto reply = other.request(get_request(target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_FALSE(readable_now(stopper.fd())) << "the stop finished before " << target << " was answered";
    }
    auto stopped = stopper.read();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->body, R"({"sessionId":")" + std::string(SESSION_A) + R"(","stopped":true})");
}

TEST_F(ApiWithCore, ShutdownAnswersTheRequestInProgressThenStopsItsCore) {
    auto helper = start_helper("ignore-term");
    HttpClient client = owner();
    auto first = client.request(post_request("/start", start_body(SESSION_A)));
    ASSERT_TRUE(first);
    const pid_t first_core = pid_of(first->body);
    ASSERT_TRUE(log_shows(client, "test core ignores SIGTERM"));

    // Replacing a Core that ignores SIGTERM keeps this start busy for about three seconds.
    ASSERT_TRUE(client.send(post_request("/start", start_body(SESSION_B))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    helper->signal(SIGTERM);

    auto second = client.read();
    ASSERT_TRUE(second) << "the request in progress was not answered";
    ASSERT_EQ(second->status, 200u) << second->body;
    const pid_t second_core = pid_of(second->body);
    EXPECT_FALSE(second->keep_alive);

    auto status = helper->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the service did not finish its shutdown";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(process_alive(first_core));
    EXPECT_FALSE(process_alive(second_core)) << "the Core started during the drain outlived the service";
}

std::size_t threads_of(pid_t pid) {
    std::size_t count = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

// A stop that waits out a Core ignoring SIGTERM holds the Core lock for three seconds, so every
// other stop sits on a blocking thread meanwhile. The pool stops growing at its bound and the
// rest wait their turn; every request is still answered.
TEST_F(ApiWithCore, ManyBlockedRequestsStayWithinThePoolBound) {
    constexpr std::size_t REQUESTS = 200;
    // The pool's bound, the main thread, one worker per processor, the Core's standard-error
    // reader, and a thread a sanitizer may keep.
    const std::size_t bound = 64 + 1 + std::max(1u, std::thread::hardware_concurrency()) + 1 + 1;
    auto helper = start_helper("ignore-term");
    HttpClient starter = owner();
    auto started = starter.request(post_request("/start", start_body(SESSION_A)));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    ASSERT_TRUE(log_shows(starter, "test core ignores SIGTERM"));

    std::vector<HttpClient> stoppers;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        stoppers.push_back(owner());
    }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most_threads{0};
    std::thread watcher([&] {
        while (!done) {
            most_threads = std::max(most_threads.load(), threads_of(helper->pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (HttpClient& stopper : stoppers) {
        ASSERT_TRUE(stopper.send(post_request("/stop", stop_body(SESSION_A))));
    }
    std::size_t stopped = 0;
    std::size_t not_running = 0;
    for (HttpClient& stopper : stoppers) {
        // The last stops wait for every earlier one: wait patiently, but not forever.
        pollfd p{stopper.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "a stop was not answered";
        std::optional<HttpReply> reply = stopper.read();
        ASSERT_TRUE(reply) << "a stop was not answered";
        EXPECT_EQ(reply->status, 200u) << reply->body;
        stopped += reply->body.find(R"("stopped":true)") != std::string::npos ? 1 : 0;
        not_running += reply->body.find(R"("reason":"notRunning")") != std::string::npos ? 1 : 0;
    }
    done = true;
    watcher.join();
    std::printf("[ pool     ] most service threads: %zu (bound %zu) for %zu blocked stops\n", most_threads.load(),
                bound, REQUESTS);
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(not_running, REQUESTS - 1);
    EXPECT_GT(most_threads.load(), 64u) << "the stops never filled the pool";
    EXPECT_LE(most_threads.load(), bound);

    helper->signal(SIGTERM);
    auto status = helper->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

} // namespace
} // namespace vantrel::testing
