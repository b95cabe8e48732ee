#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helper_process.hpp"
#include "http_client.hpp"
#include "peer.hpp"
#include "private_root.hpp"
#include "service_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t OWNER = SERVICE_OWNER;
constexpr std::uint32_t GROUP_MATE = 4243;
const std::string& SOCKET = SERVICE_SOCKET;

class Service : public ServiceFixture {};

TEST_F(Service, ServesTheOwnerAndSilentlyClosesEveryoneElse) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));

    struct stat status {};
    ASSERT_EQ(::lstat(SOCKET.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, OWNER);

    // Root may open the file but is not the owner; a group mate likewise.
    UniqueFd root = connect_as(0, 0, SOCKET);
    UniqueFd mate = connect_as(GROUP_MATE, OWNER, SOCKET);
    ASSERT_TRUE(root.valid());
    ASSERT_TRUE(mate.valid());
    for (int fd : {root.get(), mate.get()}) {
        const std::string request = get_request("/logs");
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_without_reply(fd));
    }

    HttpClient owner = owner_client();
    auto reply = owner.request(get_request("/nowhere"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u);
    EXPECT_EQ(reply->body, R"({"code":"notFound","message":"Helper endpoint not found"})");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_TRUE(reply->keep_alive);

    // Same connection: refusals leave nothing in the log.
    auto logs = owner.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->status, 200u);
    EXPECT_EQ(logs->body, "");
    EXPECT_EQ(logs->header("cache-control"), "no-store");

    expect_clean_stop(helper);
}

TEST_F(Service, ForbiddenClientRepliesCloseTheConnection) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    HttpClient owner = owner_client();
    auto reply = owner.request(get_request("/ping", "Origin: https://example.com\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(owner.closed_by_peer());
    expect_clean_stop(helper);
}

TEST_F(Service, SigintStopsLikeSigterm) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    expect_clean_stop(helper, SIGINT);
}

TEST_F(Service, ShutdownClosesIdleAndHalfSentConnectionsAtOnce) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    HttpClient idle = owner_client();
    ASSERT_TRUE(idle.request(get_request("/logs")));
    HttpClient stalled = owner_client();
    ASSERT_TRUE(stalled.send("GET /logs HTTP/1.1\r\nHost: loc"));
    // Let the service read what the stalled client sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto begin = std::chrono::steady_clock::now();
    expect_clean_stop(helper);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(stalled.closed_by_peer());
}

TEST_F(Service, ReplacesWhateverAStaleLookupFinds) {
    struct Case {
        const char* name;
        std::function<void()> leave_behind;
    };
    const std::vector<Case> cases{
        {"regular file", [] { ::close(::creat(SOCKET.c_str(), 0600)); }},
        {"link to a file",
         [] {
             ::close(::creat("/run/target", 0600));
             ASSERT_EQ(::symlink("/run/target", SOCKET.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave_behind();
        HelperProcess helper(service_launch());
        ASSERT_TRUE(helper.wait_for_socket(SOCKET));
        struct stat status {};
        ASSERT_EQ(::lstat(SOCKET.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        expect_clean_stop(helper);
        // The service leaves its socket behind; the next start removes it as stale.
        EXPECT_EQ(::access(SOCKET.c_str(), F_OK), 0);
        HelperProcess again(service_launch());
        ASSERT_TRUE(again.wait_for_socket(SOCKET));
        expect_clean_stop(again);
        ::unlink(SOCKET.c_str());
    }
    struct stat target {};
    EXPECT_EQ(::stat("/run/target", &target), 0) << "the link's target must survive";
}

TEST_F(Service, StartUpFailuresAreReportedAndExitWithOne) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases{
        {"directory at the socket path", [] { make_directory(SOCKET, 0755); },
         "Error: remove stale /run/vantrel/helper.sock\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {"dangling link at the socket path", [] { ASSERT_EQ(::symlink("/run/nothing", SOCKET.c_str()), 0); },
         "Error: bind /run/vantrel/helper.sock\n\nCaused by:\n    Address already in use (os error 98)\n"},
        {"runtime directory missing", [] { ::rmdir("/run/vantrel"); },
         "Error: bind /run/vantrel/helper.sock\n\nCaused by:\n    No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        HelperRun run = run_helper(service_launch());
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
        ::system("rm -rf /run/vantrel /run/nothing");
        make_directory("/run/vantrel", 0755);
    }
}

// The client's read blocks; a reply that does not come within `limit` counts as none.
std::optional<HttpReply> reply_within(HttpClient& client, std::chrono::milliseconds limit) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        return std::nullopt;
    }
    return client.read();
}

// Sets the soft limit only, so it can be raised again without CAP_SYS_RESOURCE. Without that
// capability prlimit(2) needs the caller's IDs to match the service's, so a child that shares
// its group does it.
bool set_open_files_limit(pid_t pid, rlim_t soft) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit old{};
        if (::setresgid(OWNER, OWNER, OWNER) != 0 || ::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
            ::_exit(1);
        }
        const rlimit value{soft, old.rlim_max};
        ::_exit(::prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Leaves the service `spare` descriptors above the highest one it holds, once what it opened
// for the request just answered has settled.
::testing::AssertionResult leave_spare_descriptors(pid_t pid, rlim_t spare) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<int> open = descriptors_of(pid);
    if (open.empty()) {
        return ::testing::AssertionFailure() << "no descriptors found for " << pid;
    }
    if (!set_open_files_limit(pid, static_cast<rlim_t>(open.back()) + spare)) {
        return ::testing::AssertionFailure() << "could not lower the descriptor limit of " << pid;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Service, AcceptFailuresPauseAndRecover) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));

    HttpClient watcher = owner_client();
    ASSERT_TRUE(watcher.request(get_request("/logs")));
    // Leave a few descriptors: the service's connection cap, taken from the limit at start, is
    // far above what fits now, so the crowd fills the descriptor table and the rest wait in
    // the backlog.
    ASSERT_TRUE(leave_spare_descriptors(helper.pid(), 4));
    const auto crowding = std::chrono::steady_clock::now();
    std::vector<HttpClient> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.emplace_back(owner_client());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto logs = watcher.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    const auto failing_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crowding).count();
    const std::string line = "Helper could not accept a connection: Too many open files (os error 24)";
    EXPECT_EQ(logs->body.substr(0, line.size()), line);
    // One attempt per second, not a flood: at most a line per second the table was full (a
    // slow machine takes longer to fill it), and at least two in the 2.5 seconds of waiting.
    std::size_t lines = 1 + static_cast<std::size_t>(std::count(logs->body.begin(), logs->body.end(), '\n'));
    EXPECT_GE(lines, 2u);
    EXPECT_LE(static_cast<double>(lines), failing_seconds + 1.0) << logs->body;

    // Once descriptors free up, the waiting connections are accepted and served. The backlog
    // is first-come first-served, so only the last of the crowd stays.
    crowd.erase(crowd.begin(), crowd.end() - 1);
    auto late = crowd.back().request(get_request("/logs"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200u);
    expect_clean_stop(helper);
}

// However few descriptors it is given, the service either serves or reports why it cannot
// start; it never dies of a signal. A service that starts with no descriptor to spare keeps
// failing to accept (and logging it) until SIGTERM, which still ends it cleanly.
TEST_F(Service, StartsOrReportsUnderAnyDescriptorLimit) {
    for (unsigned long limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        HelperLaunch launch = service_launch();
        launch.max_open_files = limit;
        // In a sanitizer build the leak check at exit needs descriptors of its own; without
        // them it aborts a process that has otherwise ended cleanly.
        launch.env["LSAN_OPTIONS"] = "detect_leaks=0";
        HelperProcess helper(launch);
        if (!helper.wait_for_socket(SOCKET)) {
            auto status = helper.wait();
            ASSERT_TRUE(status.has_value()) << "the service neither served nor ended";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
            EXPECT_TRUE(helper.standard_error().starts_with("Error: ")) << helper.standard_error();
            EXPECT_EQ(helper.standard_error().find("terminate"), std::string::npos) << helper.standard_error();
            ::unlink(SOCKET.c_str());
            continue;
        }
        UniqueFd fd = connect_as(OWNER, OWNER, SOCKET);
        ASSERT_TRUE(fd.valid());
        HttpClient owner(std::move(fd));
        ASSERT_TRUE(owner.send(get_request("/logs")));
        if (auto logs = reply_within(owner, std::chrono::seconds(3))) {
            EXPECT_EQ(logs->status, 200u);
            // A ping needs a blocking thread and a descriptor for the Core; either may be missing.
            ASSERT_TRUE(owner.send(get_request("/ping?coreSha256=" + std::string(64, 'a'))));
            EXPECT_TRUE(reply_within(owner, std::chrono::seconds(10)));
        }
        expect_clean_stop(helper);
        ::unlink(SOCKET.c_str());
    }
}

// Descriptors running out while the service runs cost connections, never the service.
TEST_F(Service, SurvivesTheDescriptorLimitDroppingUnderIt) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    HttpClient watcher = owner_client();
    ASSERT_TRUE(watcher.request(get_request("/logs")));
    ASSERT_TRUE(leave_spare_descriptors(helper.pid(), 3));

    std::vector<HttpClient> late;
    for (int i = 0; i < 6; ++i) {
        late.emplace_back(owner_client());
        ASSERT_TRUE(late.back().send(get_request("/logs")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::kill(helper.pid(), 0), 0);
    auto logs = watcher.request(get_request("/logs"));
    ASSERT_TRUE(logs) << "the service stopped serving an admitted connection";
    EXPECT_NE(logs->body.find("Helper could not accept a connection: Too many open files (os error 24)"),
              std::string::npos)
        << logs->body;

    // Once descriptors are there again, every connection is served or was closed: none hangs.
    ASSERT_TRUE(set_open_files_limit(helper.pid(), 1024));
    std::size_t served = 0;
    for (HttpClient& client : late) {
        if (auto reply = reply_within(client, std::chrono::seconds(10))) {
            EXPECT_EQ(reply->status, 200u);
            ++served;
        } else {
            EXPECT_TRUE(client.closed_by_peer());
        }
    }
    EXPECT_GT(served, 0u);
    HttpClient after = owner_client();
    auto reply = after.request(get_request("/logs"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    expect_clean_stop(helper);
}

// Once the service listens for them, a flood of shutdown signals ends it as one does.
TEST_F(Service, RepeatedShutdownSignalsStillExitWithZero) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    };
    const std::vector<Case> cases{
        {"SIGTERM", {SIGTERM}},
        {"SIGINT", {SIGINT}},
        {"both in turn", {SIGTERM, SIGINT}},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            HelperProcess helper(service_launch());
            ASSERT_TRUE(helper.wait_for_socket(SOCKET));
            // An open connection makes the drain take a moment for the signals to land in.
            HttpClient idle = owner_client();
            ASSERT_TRUE(idle.request(get_request("/logs")));
            std::optional<int> status;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (std::size_t sent = 0; !status && std::chrono::steady_clock::now() < deadline; ++sent) {
                helper.signal(c.signals[sent % c.signals.size()]);
                status = helper.wait(std::chrono::milliseconds(0));
            }
            ASSERT_TRUE(status.has_value()) << "the service did not stop";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
            EXPECT_EQ(helper.standard_error(), "");
            ::unlink(SOCKET.c_str());
        }
    }
}

TEST_F(Service, MoreThanOneHostIsABadRequest) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    HttpClient owner = owner_client();
    auto reply = owner.request("GET /logs HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->body, R"({"code":"invalidRequest","message":"invalid request header"})");
    expect_clean_stop(helper);
}

using Clock = std::chrono::steady_clock;

// How long after `since` the service closed the connection, reading whatever it sends;
// nothing when it is still open at `until`.
std::optional<Clock::duration> closed_after(int fd, Clock::time_point since, Clock::time_point until) {
    char buffer[65536];
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) != 1) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return Clock::now() - since;
        }
    }
    return std::nullopt;
}

// A connection must bring its request head within 10 seconds of its start, and a kept-alive
// one its next request within 30 seconds of the last reply; either is closed otherwise. The
// real time-outs, so this test takes about half a minute.
TEST_F(Service, ConnectionsThatStallOrIdleAreClosed) {
    using std::chrono::seconds;
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    const auto begin = Clock::now();
    HttpClient silent = owner_client();
    HttpClient half = owner_client();
    ASSERT_TRUE(half.send("GET /logs HTTP/1.1\r\nHost: loc"));
    HttpClient kept = owner_client();
    ASSERT_TRUE(kept.request(get_request("/logs")));
    const auto replied = Clock::now();

    for (HttpClient* stalled : {&silent, &half}) {
        auto closed = closed_after(stalled->fd(), begin, begin + seconds(20));
        ASSERT_TRUE(closed) << "a connection without a complete request was kept for 20 s";
        EXPECT_GE(*closed, seconds(9));
    }
    // The kept-alive connection is idle, not stalled: it outlives the request time-out.
    auto early = closed_after(kept.fd(), replied, replied + seconds(15));
    EXPECT_FALSE(early) << "an idle connection was closed after "
                        << std::chrono::duration<double>(early.value_or(Clock::duration())).count() << " s";
    auto closed = closed_after(kept.fd(), replied, replied + seconds(45));
    ASSERT_TRUE(closed) << "an idle connection was kept for 45 s";
    EXPECT_GE(*closed, seconds(29));

    // Time-outs close connections without a word in the log.
    HttpClient owner = owner_client();
    auto logs = owner.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body, "");
    expect_clean_stop(helper);
}

// A runaway client of the owner's that holds many idle connections cannot make the service
// deaf: past the cap (half the descriptor limit) the connection that has waited longest for a
// request is closed, and the newest is served.
TEST_F(Service, NewConnectionsAreServedAtTheConnectionCap) {
    HelperLaunch launch = service_launch();
    launch.max_open_files = 64;
    HelperProcess helper(launch);
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));

    std::vector<HttpClient> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.emplace_back(owner_client());
    }
    HttpClient newest = owner_client();
    ASSERT_TRUE(newest.send(get_request("/logs")));
    auto reply = reply_within(newest, std::chrono::seconds(5));
    ASSERT_TRUE(reply) << "a new connection was not served with 100 idle ones open; descriptors: "
                       << descriptors_of(helper.pid()).size();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "") << "the service ran out of descriptors";
    // The first of the crowd made room; the last is still served.
    EXPECT_TRUE(crowd.front().closed_by_peer());
    auto last = crowd.back().request(get_request("/logs"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200u);
    EXPECT_LE(descriptors_of(helper.pid()).size(), 64u);
    expect_clean_stop(helper);
}

// One connection that pipelines request after request and reads no reply does not hold up
// the shutdown: after five seconds of draining it is closed and the service exits with 0.
TEST_F(Service, ClientThatNeverReadsDoesNotHoldUpShutdown) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    HttpClient greedy = owner_client();
    const int fd = greedy.fd();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        many += get_request("/nowhere");
    }
    // Until both directions are full: the service's replies back up and it stops reading.
    std::size_t requests = 0;
    const auto filling = Clock::now();
    for (std::size_t at = 0; Clock::now() - filling < std::chrono::seconds(1);) {
        const ssize_t n = ::send(fd, many.data() + at, many.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at = (at + static_cast<std::size_t>(n)) % many.size();
            requests += static_cast<std::size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_GT(requests / get_request("/nowhere").size(), 1000u);

    const auto signalled = Clock::now();
    helper.signal(SIGTERM);
    auto status = helper.wait(std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(helper.standard_error(), "");
    std::printf("[ measure  ] SIGTERM to exit with a client that never reads: %.2f s\n", seconds);
}

} // namespace
} // namespace vantrel::testing
