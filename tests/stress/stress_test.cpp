#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper_process.hpp"
#include "http_client.hpp"
#include "peer.hpp"
#include "service_fixture.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint32_t OWNER = SERVICE_OWNER;
constexpr std::uint32_t STRANGER = 4243;
const std::string& SOCKET = SERVICE_SOCKET;
// A digest of the right form that is not the Core's: ping hashes the Core and answers 409.
const std::string OTHER_DIGEST(64, 'a');

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// ---- /proc views of the service -----------------------------------------------------------

struct Child {
    pid_t pid;
    char state;
};

// Every process whose parent is `parent`, with its state letter (Z for a zombie).
std::vector<Child> children_of(pid_t parent) {
    std::vector<Child> children;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ...": the command may hold spaces, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            children.push_back({static_cast<pid_t>(std::stol(name)), state});
        }
    }
    ::closedir(dir);
    return children;
}

std::size_t live_children(pid_t parent) {
    std::size_t n = 0;
    for (const Child& child : children_of(parent)) {
        n += child.state != 'Z' ? 1 : 0;
    }
    return n;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// ---- clients ------------------------------------------------------------------------------

UniqueFd connect_here(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Runs `body` in a child process under `uid`/`gid` and returns its exit code (0 for success,
// anything else says what failed). Called only while the test process has one thread.
int run_as(std::uint32_t uid, std::uint32_t gid, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A forked child connecting again and again as `uid` until it is killed; each connection must
// be closed by the service without a byte of reply.
pid_t start_flood(std::uint32_t uid, const std::string& path) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(100);
        }
        const std::string request = get_request("/logs");
        while (true) {
            UniqueFd fd = connect_here(path);
            if (!fd.valid()) {
                continue;
            }
            (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
            if (!closed_without_reply(fd.get())) {
                ::_exit(1);
            }
        }
    }
    return pid;
}

// The start body for a control socket and session.
std::string start_body(const std::string& address, const std::string& session) {
    return R"({"address":")" + address + R"(","sessionId":")" + session + R"("})";
}

std::string session_id(unsigned n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// A socket file at a valid Core address, owned by the owner. Nobody listens on it, so the Core
// keeps trying to connect and holds no descriptor of its own between its tries.
class ControlSocket {
public:
    // The machine's own /tmp, where the build may live: the name carries this process's ID.
    explicit ControlSocket(unsigned n) : path_(address_for(n)) {
        ::unlink(path_.c_str());
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::chown(path_.c_str(), OWNER, OWNER), 0);
    }
    ~ControlSocket() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    static std::string address_for(unsigned n) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05u%04u", static_cast<unsigned>(::getpid()) % 100000, n % 10000);
        return std::string("/tmp/QuorvexSocket_") + digits + ".sock";
    }

    std::string path_;
    UniqueFd fd_;
};

pid_t started_pid(const HttpReply& reply) {
    const auto at = reply.body.find("\"pid\":");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.body.substr(at + 6)));
}

class Stress : public ServiceFixture {};

// ---- descriptor and process hygiene ------------------------------------------------------

TEST_F(Stress, DescriptorsAndProcessesReturnToWhereTheyStarted) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    // One of each kind of request first, on enough connections to reach every worker thread,
    // so whatever the runtime sets up once (a reactor per worker) is in place.
    for (unsigned i = 0; i <= std::thread::hardware_concurrency(); ++i) {
        HttpClient warm_up = owner_client();
        ASSERT_TRUE(warm_up.request(get_request("/logs")));
        ASSERT_TRUE(warm_up.request(get_request("/ping?coreSha256=" + OTHER_DIGEST)));
    }
    // The warm-up connection closes asynchronously.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<int> baseline = descriptors_of(helper.pid());

    // 10,000 owner requests: 100 connections of 100 requests, a tenth of them pings.
    const int owner_result = run_as(OWNER, OWNER, [] {
        for (int c = 0; c < 100; ++c) {
            HttpClient client(connect_here(SOCKET));
            for (int r = 0; r < 100; ++r) {
                const bool ping = r % 10 == 0;
                auto reply = client.request(get_request(ping ? "/ping?coreSha256=" + OTHER_DIGEST : "/logs"));
                if (!reply || reply->status != (ping ? 409u : 200u)) {
                    return 1;
                }
            }
        }
        return 0;
    });
    EXPECT_EQ(owner_result, 0);

    // 10,000 connections of a stranger, each closed without a reply.
    const int stranger_result = run_as(STRANGER, OWNER, [] {
        const std::string request = get_request("/logs");
        for (int c = 0; c < 10000; ++c) {
            UniqueFd fd = connect_here(SOCKET);
            if (!fd.valid()) {
                return 2;
            }
            (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
            if (!closed_without_reply(fd.get())) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(stranger_result, 0);

    // 50 Core start/stop cycles; every tenth Core ends by itself (here: killed from outside)
    // before its stop, which then finds nothing running.
    HttpClient client = owner_client();
    for (unsigned cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ControlSocket control(cycle);
        const std::string session = session_id(cycle);
        auto started = client.request(post_request("/start", start_body(control.path(), session)));
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, 200u) << started->body;
        const pid_t core = started_pid(*started);
        ASSERT_GT(core, 0);
        // The Core holds exactly its standard descriptors.
        ASSERT_TRUE(eventually(
            [&] {
                return descriptors_of(core) == std::vector<int>{0, 1, 2};
            },
            std::chrono::seconds(5)))
            << "Core descriptors: " << ::testing::PrintToString(descriptors_of(core));

        const bool ends_by_itself = cycle % 10 == 9;
        if (ends_by_itself) {
            ASSERT_EQ(::kill(core, SIGTERM), 0);
            // The exit watch reaps it without any request.
            EXPECT_TRUE(eventually([&] { return children_of(helper.pid()).empty(); }, std::chrono::seconds(10)))
                << "a Core that ended by itself was left behind";
        }
        auto stopped = client.request(post_request("/stop", R"({"sessionId":")" + session + R"("})"));
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->status, 200u);
        EXPECT_EQ(stopped->body,
                  R"({"sessionId":")" + session +
                      (ends_by_itself ? R"(","stopped":false,"reason":"notRunning"})" : R"(","stopped":true})"));
        EXPECT_TRUE(children_of(helper.pid()).empty()) << "a child remains after the stop";
    }
    client = HttpClient(UniqueFd());

    // Connections and stderr readers wind down asynchronously; give them a moment.
    const bool settled = eventually([&] { return descriptors_of(helper.pid()) == baseline; }, std::chrono::seconds(10));
    EXPECT_TRUE(settled) << "before: " << ::testing::PrintToString(baseline)
                         << " after: " << ::testing::PrintToString(descriptors_of(helper.pid()));
    std::printf("[ stress   ] service descriptors: %zu before, %zu after\n", baseline.size(),
                descriptors_of(helper.pid()).size());
    expect_clean_stop(helper);
}

// ---- load ---------------------------------------------------------------------------------

TEST_F(Stress, ManyKeepAliveOwnersAndAFloodOfStrangersWhileCoresStartAndStop) {
    constexpr int CONNECTIONS = 200;
    constexpr int ROUNDS = 25;
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));

    // Every descriptor is connected, and every child forked, before a thread starts.
    std::vector<HttpClient> owners;
    for (int i = 0; i < CONNECTIONS; ++i) {
        owners.push_back(owner_client());
    }
    HttpClient starter = owner_client();
    HttpClient stopper = owner_client();
    std::vector<std::unique_ptr<ControlSocket>> controls;
    for (unsigned i = 0; i < 8; ++i) {
        controls.push_back(std::make_unique<ControlSocket>(1000 + i));
    }
    const pid_t flood = start_flood(STRANGER, SOCKET);

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::atomic<std::size_t> most_cores{0};
    std::atomic<long> most_kib{0};

    std::thread watcher([&] {
        while (!done) {
            most_cores = std::max(most_cores.load(), live_children(helper.pid()));
            most_kib = std::max(most_kib.load(), resident_kib(helper.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Starts with changing sessions and stops racing them on another connection.
    std::atomic<int> cycles{0};
    std::thread core_churn([&] {
        for (unsigned i = 0; !done && i < 1000; ++i) {
            const std::string session = session_id(i % 4);
            auto reply =
                starter.request(post_request("/start", start_body(controls[i % controls.size()]->path(), session)));
            if (!reply || reply->status != 200) {
                ++unanswered;
                return;
            }
            ++cycles;
        }
    });
    std::thread stop_churn([&] {
        for (unsigned i = 0; !done; ++i) {
            auto reply = stopper.request(post_request("/stop", R"({"sessionId":")" + session_id(i % 4) + R"("})"));
            if (!reply || (reply->status != 200 && reply->status != 409)) {
                ++unanswered;
                return;
            }
        }
    });

    // Four threads each keep fifty connections busy: a request on every one, then every reply.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (int i = w; i < CONNECTIONS; i += 4) {
                    const bool ping = (round + i) % 5 == 0;
                    owners[i].send(get_request(ping ? "/ping?coreSha256=" + OTHER_DIGEST : "/logs"));
                }
                for (int i = w; i < CONNECTIONS; i += 4) {
                    auto reply = owners[i].read();
                    if (reply && (reply->status == 200 || reply->status == 409)) {
                        ++answered;
                    } else {
                        ++unanswered;
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    done = true;
    core_churn.join();
    stop_churn.join();
    watcher.join();

    ::kill(flood, SIGKILL);
    int flood_status = 0;
    ::waitpid(flood, &flood_status, 0);
    EXPECT_TRUE(WIFSIGNALED(flood_status)) << "a stranger got a reply or could not set its IDs: " << flood_status;

    EXPECT_EQ(answered.load(), CONNECTIONS * ROUNDS);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GT(cycles.load(), 0);
    EXPECT_LE(most_cores.load(), 1u) << "more than one Core ran at once";
    // A generous bound: the service holds a few hundred small connections. Sanitizers add
    // their own shadow memory.
    const long bound_kib = SANITIZED ? 1024 * 1024 : 256 * 1024;
    std::printf("[ stress   ] service peak resident memory: %ld KiB (bound %ld KiB), %d Core starts\n", most_kib.load(),
                bound_kib, cycles.load());
    EXPECT_GT(most_kib.load(), 0);
    EXPECT_LT(most_kib.load(), bound_kib);

    owners.clear();
    expect_clean_stop(helper);
    EXPECT_TRUE(children_of(helper.pid()).empty());
}

// ---- hostile clients -----------------------------------------------------------------------

TEST_F(Stress, HostileClientsHarmNobodyElse) {
    HelperProcess helper(service_launch());
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));

    // Half a request, then nothing: it must hold up neither others nor the shutdown.
    HttpClient stalled = owner_client();
    ASSERT_TRUE(stalled.send("POST /stop HTTP/1.1\r\nContent-Length: 17\r\n\r\n{\"sessionId\""));
    HttpClient half_head = owner_client();
    ASSERT_TRUE(half_head.send("GET /logs HTTP/1.1\r\nHost: loc"));

    // Pipelined requests are answered in order.
    HttpClient pipelined = owner_client();
    ASSERT_TRUE(pipelined.send(get_request("/logs") + get_request("/nowhere") +
                               get_request("/ping?coreSha256=" + OTHER_DIGEST) + post_request("/stop", "[1]") +
                               get_request("/logs")));
    for (unsigned expected : {200u, 404u, 409u, 400u, 200u}) {
        auto reply = pipelined.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, expected);
    }

    struct Case {
        const char* name;
        std::string request;
        // The status of the reply, or 0 when the connection closes without one.
        unsigned status;
    };
    const std::string smuggled = get_request("/logs");
    const std::vector<Case> cases{
        {"Content-Length with Transfer-Encoding",
         "POST /stop HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 0},
        {"obs-fold in Host", "GET /logs HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n" + smuggled, 403},
        {"obs-fold in another header", "GET /logs HTTP/1.1\r\nX-Note: a\r\n\tb\r\nConnection: close\r\n\r\n", 200},
        {"NUL in a header value", std::string("GET /logs HTTP/1.1\r\nX-Note: a\0b\r\n\r\n", 35) + smuggled, 0},
        {"NUL in Host", std::string("GET /logs HTTP/1.1\r\nHost: local\0host\r\n\r\n", 40) + smuggled, 0},
        {"1 MiB header block", "GET /logs HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n" + smuggled, 0},
        {"two lengths", "POST /stop HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n[\"k\"] " + smuggled, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient hostile = owner_client();
        // The service may close before taking all of a large request; that is its right.
        (void)hostile.send(c.request);
        if (c.status != 0) {
            auto reply = hostile.read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            EXPECT_FALSE(reply->keep_alive);
        }
        // Nothing after the refusal is read as a request: the connection just ends.
        EXPECT_TRUE(hostile.closed_by_peer());

        HttpClient bystander = owner_client();
        auto served = bystander.request(get_request("/logs"));
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200u);
    }

    // A HEAD reply has no body, so a keep-alive client reads the next reply where it begins.
    HttpClient head = owner_client();
    ASSERT_TRUE(head.send("HEAD /logs HTTP/1.1\r\n\r\n" + get_request("/nowhere")));
    char buffer[4096];
    std::string received;
    while (received.find("notFound") == std::string::npos) {
        pollfd p{head.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const ssize_t n = ::recv(head.fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto second = received.find("HTTP/1.1 404");
    ASSERT_NE(second, std::string::npos) << received;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 405"));
    EXPECT_EQ(received.substr(0, second).find("{"), std::string::npos) << "the HEAD reply carried a body";

    // The stalled clients are still there; SIGTERM ends the service promptly all the same.
    const auto begin = std::chrono::steady_clock::now();
    expect_clean_stop(helper);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(stalled.closed_by_peer());
    EXPECT_TRUE(half_head.closed_by_peer());
}

// ---- a flood of refused connections ---------------------------------------------------------

// A forked child of `uid` that connects and at once closes again, as fast as it can, until it
// is killed.
pid_t start_connect_close_flood(std::uint32_t uid, std::uint32_t gid, const std::string& path) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(100);
        }
        while (true) {
            UniqueFd fd = connect_here(path);
        }
    }
    return pid;
}

// Runs in a child of the owner's: the median time of `count` pings on one kept-alive
// connection, and of `count` pings on a connection of their own each, in microseconds.
struct PingMedians {
    long kept_alive_us = -1;
    long new_connection_us = -1;
};

PingMedians owner_ping_medians(int count) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const std::string ping = get_request("/ping?coreSha256=" + OTHER_DIGEST);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        read_end.reset();
        if (::setresgid(OWNER, OWNER, OWNER) != 0 || ::setresuid(OWNER, OWNER, OWNER) != 0) {
            ::_exit(100);
        }
        auto median = [](std::vector<long>& samples) {
            std::sort(samples.begin(), samples.end());
            return samples.empty() ? -1L : samples[samples.size() / 2];
        };
        auto micros = [](std::chrono::steady_clock::duration d) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
        };
        PingMedians result;
        std::vector<long> samples;
        HttpClient kept(connect_here(SOCKET));
        for (int i = 0; i < count; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            auto reply = kept.request(ping);
            if (!reply || reply->status != 409) {
                ::_exit(1);
            }
            samples.push_back(micros(std::chrono::steady_clock::now() - begin));
        }
        result.kept_alive_us = median(samples);
        samples.clear();
        for (int i = 0; i < count; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            HttpClient fresh(connect_here(SOCKET));
            auto reply = fresh.request(ping);
            if (!reply || reply->status != 409) {
                ::_exit(2);
            }
            samples.push_back(micros(std::chrono::steady_clock::now() - begin));
        }
        result.new_connection_us = median(samples);
        (void)::write(write_end.get(), &result, sizeof result);
        ::_exit(0);
    }
    write_end.reset();
    PingMedians result;
    const bool complete = ::read(read_end.get(), &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(complete && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "owner pings failed: " << status;
    return result;
}

// Group mates of the owner may open the socket file; however many of them connect and close
// in a loop, the owner is still served and SIGTERM still ends the service at once. Prints the
// owner's ping medians and the time from SIGTERM to exit for each size of flood.
TEST_F(Stress, FloodOfRefusedConnectionsHoldsUpNeitherOwnerNorShutdown) {
    constexpr int PINGS = 40;
    const unsigned most_flooders = SANITIZED ? 8 : 16;
    {
        HelperProcess quiet(service_launch());
        ASSERT_TRUE(quiet.wait_for_socket(SOCKET));
        const PingMedians alone = owner_ping_medians(PINGS);
        std::printf("[ measure  ] no flood: owner ping p50 %ld us kept alive, %ld us on new connections\n",
                    alone.kept_alive_us, alone.new_connection_us);
        expect_clean_stop(quiet);
        ::unlink(SOCKET.c_str());
    }
    for (unsigned flooders = 4; flooders <= most_flooders; flooders *= 2) {
        SCOPED_TRACE(std::to_string(flooders) + " flooding processes");
        HelperProcess helper(service_launch());
        ASSERT_TRUE(helper.wait_for_socket(SOCKET));
        std::vector<pid_t> flood;
        for (unsigned i = 0; i < flooders; ++i) {
            flood.push_back(start_connect_close_flood(STRANGER, OWNER, SOCKET));
        }
        // Let the backlog fill.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const PingMedians pings = owner_ping_medians(PINGS);

        const auto signalled = std::chrono::steady_clock::now();
        helper.signal(SIGTERM);
        const auto status = helper.wait(std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        for (pid_t pid : flood) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::printf("[ measure  ] %u flooding processes: owner ping p50 %ld us kept alive, %ld us on new "
                    "connections; SIGTERM to exit %.3f s\n",
                    flooders, pings.kept_alive_us, pings.new_connection_us, seconds);
        ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the service within 120 s";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        // The bound is the service's promise; the margin is for a loaded machine.
        EXPECT_LT(seconds, 2.0);
        ::unlink(SOCKET.c_str());
    }
}

// ---- a runaway client of the owner's --------------------------------------------------------

// 1,100 idle connections of the owner's, more than the service's descriptor limit of 1024: the
// connection cap gives up the longest-waiting ones, so the newest is served, the service never
// runs out of descriptors and logs nothing.
TEST_F(Stress, RunawayIdleConnectionsNeverMakeTheServiceDeaf) {
    constexpr int IDLE = 1100;
    HelperLaunch launch = service_launch();
    launch.max_open_files = 1024;
    HelperProcess helper(launch);
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    const int result = run_as(OWNER, OWNER, [] {
        std::vector<UniqueFd> idle;
        for (int i = 0; i < IDLE; ++i) {
            idle.push_back(connect_here(SOCKET));
            if (!idle.back().valid()) {
                return 1;
            }
        }
        HttpClient newest(connect_here(SOCKET));
        pollfd p{newest.fd(), POLLIN, 0};
        if (!newest.send(get_request("/logs")) || ::poll(&p, 1, 5000) != 1) {
            return 2;
        }
        auto reply = newest.read();
        if (!reply || reply->status != 200 || !reply->body.empty()) {
            return 3;
        }
        return 0;
    });
    std::printf("[ stress   ] %d idle connections: the new connection was %s\n", IDLE,
                result == 0 ? "served" : "not served");
    // Before the fork of the next connection, whose child would print it again.
    std::fflush(stdout);
    EXPECT_EQ(result, 0) << "1: connect failed, 2: no reply within 5 s, 3: a wrong reply or a logged line";
    HttpClient owner = owner_client();
    auto logs = owner.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body, "");
    expect_clean_stop(helper);
}

// True while the peer has not closed `fd`: whatever it sent is read and dropped on the way.
bool still_open(int fd) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Requests that are never finished hold no connection against a newer one, whichever part is
// missing: with more of them than the service may hold (half of 1,024 descriptors), a new
// connection is still served, long before their own time-out, by giving up the oldest of them.
TEST_F(Stress, UnfinishedRequestsNeverKeepTheOwnerOut) {
    constexpr int STALLED = 600;
    HelperLaunch launch = service_launch();
    launch.max_open_files = 1024;
    HelperProcess helper(launch);
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    struct Case {
        const char* name;
        std::string stalled;
        // The service answers it before the rest comes; the client waits for that answer.
        bool answered;
    };
    const std::vector<Case> cases{
        {"a body announced and never sent", "POST /stop HTTP/1.1\r\nContent-Length: 100\r\n\r\n", false},
        {"half a head", "GET /logs HTTP/1.1\r\nHost: loc", false},
        {"a ping answered before the body it announced",
         "GET /ping?coreSha256=" + OTHER_DIGEST + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int result = run_as(OWNER, OWNER, [&c] {
            std::vector<UniqueFd> stalled;
            for (int i = 0; i < STALLED; ++i) {
                stalled.push_back(connect_here(SOCKET));
                if (!stalled.back().valid() ||
                    ::send(stalled.back().get(), c.stalled.data(), c.stalled.size(), MSG_NOSIGNAL) < 0) {
                    return 1;
                }
                // One at a time, so that each has its answer before the next connects (beyond the
                // cap, a newcomer gives up the oldest).
                pollfd p{stalled.back().get(), POLLIN, 0};
                if (c.answered && (::poll(&p, 1, 5000) != 1 || !still_open(stalled.back().get()))) {
                    return 4;
                }
            }
            HttpClient newest(connect_here(SOCKET));
            auto reply = newest.request(get_request("/ping?coreSha256=" + OTHER_DIGEST));
            if (!reply || reply->status != 409) {
                return 2;
            }
            // Given up were only as many as the room needed: the rest are still open, so the
            // ping was not let in by their time-out.
            int open = 0;
            for (const UniqueFd& fd : stalled) {
                open += still_open(fd.get()) ? 1 : 0;
            }
            return open >= STALLED / 2 ? 0 : 3;
        });
        EXPECT_EQ(result, 0) << "1: a stalled connection failed, 2: the new ping was not served, 3: the stalled "
                                "connections were closed by their time-out, not to make room, 4: an answer "
                                "did not come";
    }
    HttpClient owner = owner_client();
    auto logs = owner.request(get_request("/logs"));
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body.find("Helper could not accept"), std::string::npos) << logs->body;
    expect_clean_stop(helper);
}

// A Core that writes 100 lines longer than the helper keeps, and 500 connections of the owner's
// that ask for the log and never read it: every reply refers to the one copy of the log, so the
// service grows by far less than one log per connection, and gives back what the connections
// held once they close. Prints the service's resident memory before, during and after.
TEST_F(Stress, LogRepliesToClientsThatNeverReadShareOneCopy) {
    constexpr int READERS = 500;
    constexpr std::size_t LINES = 100;
    HelperLaunch launch = service_launch();
    launch.binary = TEST_HELPER_DIR "/helper";
    launch.env["VANTREL_TEST_CORE"] = "long-lines";
    launch.max_open_files = 4096;
    HelperProcess helper(launch);
    ASSERT_TRUE(helper.wait_for_socket(SOCKET));
    ControlSocket control(7000);
    const std::string session = session_id(7000);
    HttpClient client = owner_client();
    auto started = client.request(post_request("/start", start_body(control.path(), session)));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    // Each line is kept at its first 64 KiB, with the mark of what was cut.
    const std::string mark = "[cut " + std::to_string(70000 - 64 * 1024) + " bytes]";
    std::size_t log_size = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto logs = client.request(get_request("/logs"));
            std::size_t marks = 0;
            for (auto at = logs ? logs->body.find(mark) : std::string::npos; at != std::string::npos;
                 at = logs->body.find(mark, at + 1)) {
                ++marks;
            }
            log_size = logs ? logs->body.size() : 0;
            return marks == LINES;
        },
        std::chrono::seconds(20)))
        << "the Core's long lines never all reached the log";
    client = HttpClient(UniqueFd());
    const long before_kib = resident_kib(helper.pid());

    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    UniqueFd ready_read(ready[0]), ready_write(ready[1]), go_read(go[0]), go_write(go[1]);
    std::fflush(nullptr);
    const pid_t readers = ::fork();
    if (readers == 0) {
        ready_read.reset();
        go_write.reset();
        if (::setresgid(OWNER, OWNER, OWNER) != 0 || ::setresuid(OWNER, OWNER, OWNER) != 0) {
            ::_exit(100);
        }
        std::vector<UniqueFd> idle;
        const std::string request = get_request("/logs");
        for (int i = 0; i < READERS; ++i) {
            idle.push_back(connect_here(SOCKET));
            if (!idle.back().valid() || ::send(idle.back().get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                ::_exit(1);
            }
        }
        char byte = 1;
        (void)::write(ready_write.get(), &byte, 1);
        (void)::read(go_read.get(), &byte, 1);
        ::_exit(0);
    }
    ready_write.reset();
    go_read.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1) << "the readers could not connect";
    // The replies are being written (and stall) now; each is held for its write time-out.
    long during_kib = 0;
    for (int i = 0; i < 20; ++i) {
        during_kib = std::max(during_kib, resident_kib(helper.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)::write(go_write.get(), &byte, 1);
    int status = 0;
    ::waitpid(readers, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "readers: " << status;

    // One copy of the log per connection would be READERS times the log; one shared copy is
    // nothing beyond the connections' own buffers.
    const long log_kib = static_cast<long>(log_size / 1024);
    const long growth_bound_kib = SANITIZED ? 20 * log_kib : 8 * log_kib;
    // A sanitizer's allocator keeps freed memory in quarantine for a while, and never hands
    // it back to the system as the service's own allocator is told to.
    const long kept_bound_kib = SANITIZED ? growth_bound_kib : log_kib;
    long after_kib = 0;
    const bool returned = eventually(
        [&] {
            after_kib = resident_kib(helper.pid());
            return after_kib - before_kib < kept_bound_kib;
        },
        std::chrono::seconds(15));
    std::printf("[ measure  ] %d readers of a %ld KiB log that never read: service resident memory %ld KiB before, "
                "%ld KiB while they wait, %ld KiB after they closed\n",
                READERS, log_kib, before_kib, during_kib, after_kib);
    EXPECT_LT(during_kib - before_kib, growth_bound_kib) << "the replies hold copies of the log";
    EXPECT_TRUE(returned) << "the memory the readers held was not given back";
    expect_clean_stop(helper);
}

} // namespace
} // namespace vantrel::testing
