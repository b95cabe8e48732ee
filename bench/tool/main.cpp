// The helper's benchmark: measures the Release helper beside nginx (one worker) and a raw
// Unix-socket ping-pong in the same run, and prints one table with figures and ratios.
//
// Runs as root inside a private mount namespace with tmpfs over /run and /tmp (bench/run.sh
// sets that up), so the helper can use its fixed socket path without touching the machine's.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <openssl/evp.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "framing.hpp"
#include "load.hpp"
#include "ping_pong.hpp"
#include "processes.hpp"

namespace vantrel::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Identity OWNER{4242, 4242};
// Another user in the owner's group: the socket's mode lets it connect, the helper refuses it.
constexpr Identity STRANGER{4243, 4242};
const std::string HELPER_SOCKET = "/run/vantrel/helper.sock";
const std::string WORK = "/tmp/vantrel-bench";
const std::string CORE_ADDRESS = "/tmp/QuorvexSocket_4242.sock";
const std::string SESSION = "0123456789abcdef0123456789abcdef";

struct Options {
    std::string build;
    std::string source;
    std::string out;
    std::chrono::milliseconds duration{1500};
    int rounds = 2;
};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// 12345.6 -> "12,346"
std::string grouped(double value) {
    auto whole = static_cast<long long>(std::llround(value));
    std::string digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) + "×" : "n/a"; }

std::string http_get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

std::string http_post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

Expected<std::string> sha256_of_file(const std::string& path, std::chrono::nanoseconds* took = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return tl::unexpected<std::string>("open " + path + ": " + std::strerror(errno));
    }
    const auto begin = Clock::now();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::array<unsigned char, 4096> buffer;
    while (true) {
        ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return tl::unexpected<std::string>("read " + path + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    if (took) {
        *took = Clock::now() - begin;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xF];
    }
    return text;
}

// The body and one header of a captured reply.
struct Captured {
    std::string whole;
    std::string body;
    int status = 0;
};

Expected<Captured> capture(const std::string& socket, const std::string& request) {
    auto reply = run_as(OWNER, [&]() { return fetch_once(socket, request); });
    if (!reply) {
        return tl::unexpected<std::string>(reply.error());
    }
    auto framed = frame_response(*reply);
    if (!framed || !*framed) {
        return tl::unexpected<std::string>("unreadable reply from " + socket);
    }
    return Captured{*reply, reply->substr((*framed)->body_offset), (*framed)->status};
}

// ---------------------------------------------------------------------------------------------
// The helper process

struct HelperBuild {
    std::string binary;
    std::string core;
};

// VANTREL_BENCH_HELPER_WRAPPER, for profiling: a command line put in front of the serving
// helpers, e.g. "/usr/bin/perf record -g -o /work/main/build-bench/perf.data".
std::vector<std::string> helper_command(const std::string& binary, bool wrapped) {
    std::vector<std::string> argv;
    const char* wrapper = std::getenv("VANTREL_BENCH_HELPER_WRAPPER");
    if (wrapped && wrapper != nullptr) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
    }
    argv.push_back(binary);
    return argv;
}

Expected<Child> start_helper(const HelperBuild& helper, const std::string& output, bool wrapped = true) {
    Launch launch;
    launch.argv = helper_command(helper.binary, wrapped);
    launch.env = {{"QUORVEX_HELPER_OWNER_UID", std::to_string(OWNER.uid)},
                  {"QUORVEX_HELPER_OWNER_GID", std::to_string(OWNER.gid)}};
    launch.gid = OWNER.gid;
    launch.output = output;
    launch.death_signal = SIGKILL;
    return spawn(launch);
}

Expected<void> stop_helper(Child& helper) {
    helper.signal(SIGTERM);
    auto status = helper.wait(10s);
    if (!status) {
        return tl::unexpected<std::string>("the helper did not end within 10 s of SIGTERM");
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return tl::unexpected<std::string>("the helper ended with wait status " + std::to_string(*status));
    }
    return {};
}

struct Lifecycle {
    double startup_ms = 0;
    double shutdown_ms = 0;
};

// Start-up to a connectable socket and SIGTERM to exit, each the median of `cycles` runs.
Expected<Lifecycle> measure_lifecycle(const HelperBuild& helper, const std::string& output, int cycles) {
    std::vector<double> startups;
    std::vector<double> shutdowns;
    for (int i = 0; i < cycles; ++i) {
        const auto begin = Clock::now();
        auto child = start_helper(helper, output, false);
        if (!child) {
            return tl::unexpected<std::string>(child.error());
        }
        auto up = wait_connectable(HELPER_SOCKET, 10s, [&] { return !child->wait(0ms); });
        if (!up) {
            return tl::unexpected<std::string>("the helper did not listen within 10 s (see " + output + ")");
        }
        startups.push_back(ms(Clock::now() - begin));
        std::this_thread::sleep_for(50ms);
        const auto term = Clock::now();
        if (auto stopped = stop_helper(*child); !stopped) {
            return tl::unexpected<std::string>(stopped.error());
        }
        shutdowns.push_back(ms(Clock::now() - term));
    }
    return Lifecycle{median(startups), median(shutdowns)};
}

// Start and stop the Core `cycles` times over one keep-alive connection, as the owner.
struct CoreCycles {
    std::vector<double> start_ms;
    std::vector<double> stop_ms;
};

Expected<CoreCycles> measure_core_cycles(int cycles) {
    auto work = [cycles]() -> Expected<std::string> {
        ::unlink(CORE_ADDRESS.c_str());
        UniqueFd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, CORE_ADDRESS.c_str(), CORE_ADDRESS.size() + 1);
        if (::bind(control.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return tl::unexpected<std::string>("bind " + CORE_ADDRESS + ": " + std::strerror(errno));
        }
        auto connected = connect_unix(HELPER_SOCKET);
        if (!connected) {
            return tl::unexpected<std::string>(connected.error());
        }
        UniqueFd fd(*connected);
        const std::string start =
            http_post("/start", R"({"address":")" + CORE_ADDRESS + R"(","sessionId":")" + SESSION + R"("})");
        const std::string stop = http_post("/stop", R"({"sessionId":")" + SESSION + R"("})");
        std::string lines;
        for (int i = 0; i < cycles; ++i) {
            auto t0 = Clock::now();
            auto started = exchange(fd.get(), start);
            auto t1 = Clock::now();
            if (!started || started->find(" 200 ") == std::string::npos) {
                return tl::unexpected<std::string>("start failed: " + (started ? *started : started.error()));
            }
            std::this_thread::sleep_for(20ms);
            auto t2 = Clock::now();
            auto stopped = exchange(fd.get(), stop);
            auto t3 = Clock::now();
            if (!stopped || stopped->find(R"("stopped":true)") == std::string::npos) {
                return tl::unexpected<std::string>("stop failed: " + (stopped ? *stopped : stopped.error()));
            }
            lines += std::to_string((t1 - t0).count()) + " " + std::to_string((t3 - t2).count()) + "\n";
            std::this_thread::sleep_for(20ms);
        }
        return lines;
    };
    auto text = run_as(OWNER, work);
    if (!text) {
        return tl::unexpected<std::string>(text.error());
    }
    CoreCycles result;
    std::istringstream in(*text);
    long long start_ns = 0;
    long long stop_ns = 0;
    while (in >> start_ns >> stop_ns) {
        result.start_ms.push_back(static_cast<double>(start_ns) / 1e6);
        result.stop_ms.push_back(static_cast<double>(stop_ns) / 1e6);
    }
    return result;
}

// A bare posix_spawn of the same file (stderr to /dev/null), to the return of the call.
Expected<double> measure_spawn(const std::string& core, int cycles) {
    std::vector<double> took;
    for (int i = 0; i < cycles; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string program = core;
        std::string argument = CORE_ADDRESS;
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        const auto begin = Clock::now();
        int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        const auto end = Clock::now();
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            return tl::unexpected<std::string>("posix_spawn " + core + ": " + std::strerror(error));
        }
        Child child(pid);
        took.push_back(ms(end - begin));
        std::this_thread::sleep_for(5ms);
        child.signal(SIGTERM);
        (void)child.wait(5s);
    }
    return median(took);
}

Expected<double> measure_hash(const std::string& core, int cycles) {
    std::vector<double> took;
    for (int i = 0; i < cycles; ++i) {
        std::chrono::nanoseconds d{};
        if (auto digest = sha256_of_file(core, &d); !digest) {
            return tl::unexpected<std::string>(digest.error());
        }
        took.push_back(ms(d));
    }
    return median(took);
}

// ---------------------------------------------------------------------------------------------
// The peers

std::string nginx_quoted(const std::string& body) {
    std::string out;
    for (char c : body) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

Expected<Child> start_nginx(const Options& options, const std::string& prefix, const std::string& socket,
                            const Captured& logs, const Captured& ping, const Captured& missing) {
    for (const Captured* reply : {&logs, &ping, &missing}) {
        if (reply->body.find('$') != std::string::npos) {
            return tl::unexpected<std::string>("a body holds '$', which nginx would read as a variable");
        }
    }
    std::ifstream in(options.source + "/bench/nginx.conf.in");
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (config.empty()) {
        return tl::unexpected<std::string>("cannot read bench/nginx.conf.in");
    }
    replace_all(config, "@PREFIX@", prefix);
    replace_all(config, "@SOCKET@", socket);
    const std::size_t half = logs.body.size() / 2;
    replace_all(config, "@LOGS_BODY_HEAD@", nginx_quoted(logs.body.substr(0, half)));
    replace_all(config, "@LOGS_BODY_TAIL@", nginx_quoted(logs.body.substr(half)));
    replace_all(config, "@PING_BODY@", nginx_quoted(ping.body));
    replace_all(config, "@NOT_FOUND_BODY@", nginx_quoted(missing.body));
    ::mkdir(prefix.c_str(), 0755);
    const std::string conf = prefix + "/nginx.conf";
    std::ofstream(conf) << config;
    ::unlink(socket.c_str());

    Launch launch;
    launch.argv = {"/usr/sbin/nginx", "-p", prefix, "-c", conf, "-e", prefix + "/error.log"};
    launch.output = prefix + "/output.log";
    launch.death_signal = SIGTERM;
    auto child = spawn(launch);
    if (!child) {
        return tl::unexpected<std::string>(child.error());
    }
    auto up = wait_connectable(socket, 10s, [&] { return !child->wait(0ms); });
    if (!up) {
        return tl::unexpected<std::string>("nginx did not listen within 10 s (see " + prefix + "/error.log)");
    }
    // The master creates the socket with its umask; the owner must be able to connect.
    ::chmod(socket.c_str(), 0666);
    return child;
}

long nginx_rss(const Child& nginx) {
    long total = rss_kib(nginx.pid()).value_or(0);
    for (pid_t worker : children_of(nginx.pid())) {
        total += rss_kib(worker).value_or(0);
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Load

struct Target {
    std::string name;
    std::string socket;
};

struct Endpoint {
    std::string name;
    std::string request;
    int status;
    std::size_t body;
};

Expected<LoadResult> load_as(const Identity& who, const LoadPlan& plan) {
    auto text = run_as(who, [&]() -> Expected<std::string> {
        auto result = run_load(plan);
        if (!result) {
            return tl::unexpected<std::string>(result.error());
        }
        return std::string(reinterpret_cast<const char*>(&*result), sizeof(LoadResult));
    });
    if (!text) {
        return tl::unexpected<std::string>(plan.socket_path + ": " + text.error());
    }
    LoadResult result;
    if (text->size() != sizeof result) {
        return tl::unexpected<std::string>("a garbled load result");
    }
    std::memcpy(&result, text->data(), sizeof result);
    return result;
}

// A process of another user that connects and hangs up as fast as it can.
class Flood {
public:
    static Expected<Flood> start(const std::string& socket) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return tl::unexpected<std::string>("pipe2");
        }
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        pid_t pid = ::fork();
        if (pid < 0) {
            return tl::unexpected<std::string>("fork");
        }
        if (pid == 0) {
            read_end.reset();
            flood(socket, write_end.get());
        }
        write_end.reset();
        return Flood(Child(pid), std::move(read_end));
    }

    // Stops the flood; the number of connections it made.
    long stop() {
        child_.signal(SIGTERM);
        char text[32] = {};
        ssize_t n = ::read(count_.get(), text, sizeof text - 1);
        (void)child_.wait(5s);
        return n > 0 ? std::atol(text) : -1;
    }

private:
    Flood(Child child, UniqueFd count) : child_(std::move(child)), count_(std::move(count)) {}

    static volatile std::sig_atomic_t stopping;

    [[noreturn]] static void flood(const std::string& socket, int report) {
        struct sigaction on_term {};
        on_term.sa_handler = [](int) { stopping = 1; };
        ::sigaction(SIGTERM, &on_term, nullptr);
        gid_t groups[] = {STRANGER.gid};
        if (::setgroups(1, groups) != 0 || ::setresgid(STRANGER.gid, STRANGER.gid, STRANGER.gid) != 0 ||
            ::setresuid(STRANGER.uid, STRANGER.uid, STRANGER.uid) != 0) {
            ::_exit(1);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        long made = 0;
        while (!stopping) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                ++made;
            }
            ::close(fd);
        }
        std::string text = std::to_string(made);
        ssize_t ignored = ::write(report, text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }

    Child child_;
    UniqueFd count_;
};

volatile std::sig_atomic_t Flood::stopping = 0;

// RSS of `pid` before and with `count` idle keep-alive connections of the owner, each of which
// has been answered once.
Expected<std::pair<long, long>> rss_with_idle_connections(const std::vector<pid_t>& pids, const std::string& socket,
                                                          int count, const std::string& request) {
    auto total = [&pids] {
        long sum = 0;
        for (pid_t pid : pids) {
            sum += rss_kib(pid).value_or(0);
        }
        return sum;
    };
    auto text = run_as(OWNER, [&]() -> Expected<std::string> {
        const long before = total();
        std::vector<UniqueFd> open;
        for (int i = 0; i < count; ++i) {
            auto connected = connect_unix(socket);
            if (!connected) {
                return tl::unexpected<std::string>(connected.error());
            }
            open.emplace_back(*connected);
            if (auto reply = exchange(open.back().get(), request); !reply) {
                return tl::unexpected<std::string>(reply.error());
            }
        }
        std::this_thread::sleep_for(300ms);
        const long with = total();
        return std::to_string(before) + " " + std::to_string(with);
    });
    if (!text) {
        return tl::unexpected<std::string>(text.error());
    }
    std::istringstream in(*text);
    long before = 0;
    long with = 0;
    in >> before >> with;
    return std::make_pair(before, with);
}

// ---------------------------------------------------------------------------------------------
// The report

struct Goal {
    std::string what;
    std::string measured;
    bool met;
};

struct Report {
    std::ostringstream text;
    std::vector<Goal> goals;

    void goal(std::string what, std::string measured, bool met) {
        goals.push_back({std::move(what), std::move(measured), met});
    }
};

std::string latency(const LoadResult& r) {
    return fixed(r.p50_us, 1) + " / " + fixed(r.p90_us, 1) + " / " + fixed(r.p99_us, 1);
}

int run(const Options& options) {
    auto fail = [](const std::string& message) {
        std::cerr << "bench: " << message << "\n";
        return 1;
    };
    if (::geteuid() != 0) {
        return fail("needs root (it runs the helper as its service would)");
    }
    rlimit files{20000, 20000};
    (void)::setrlimit(RLIMIT_NOFILE, &files);
    ::mkdir(WORK.c_str(), 0755);
    ::mkdir("/run/vantrel", 0755);
    const std::string results = options.build + "/results";
    ::mkdir(results.c_str(), 0755);
    const std::string helper_output = results + "/helper-output.log";
    ::unlink(helper_output.c_str());

    const HelperBuild small{options.build + "/bench-1m/helper", options.build + "/bench-1m/VantrelCore"};
    const HelperBuild large{options.build + "/bench-64m/helper", options.build + "/bench-64m/VantrelCore"};
    auto digest = sha256_of_file(small.core);
    if (!digest) {
        return fail(digest.error());
    }

    Report report;
    auto& out = report.text;
    auto progress = [](const std::string& step) { std::cerr << "bench: " << step << "\n"; };

    // Start-up and shutdown.
    progress("service start-up and shutdown");
    auto lifecycle = measure_lifecycle(small, helper_output, 10);
    if (!lifecycle) {
        return fail(lifecycle.error());
    }

    // The helper that serves the rest of the run.
    auto helper = start_helper(small, helper_output);
    if (!helper) {
        return fail(helper.error());
    }
    if (!wait_connectable(HELPER_SOCKET, 10s, [&] { return !helper->wait(0ms); })) {
        return fail("the helper did not listen");
    }
    const Endpoint logs_endpoint{"GET logs", http_get("/logs"), 200, 0};
    const Endpoint ping_endpoint{"GET ping", http_get("/ping?coreSha256=" + *digest), 200, 0};
    const Endpoint missing_endpoint{"404", http_get("/missing"), 404, 0};
    for (const Endpoint* e : {&logs_endpoint, &ping_endpoint, &missing_endpoint}) {
        if (auto warm = capture(HELPER_SOCKET, e->request); !warm) {
            return fail(warm.error());
        }
    }
    std::this_thread::sleep_for(300ms);
    const long helper_idle_rss = rss_kib(helper->pid()).value_or(0);

    // Core start and stop; the starts also fill the log with the Core's 100 lines.
    progress("Core start and stop, 1 MiB");
    auto small_cycles = measure_core_cycles(15);
    if (!small_cycles) {
        return fail(small_cycles.error());
    }

    Captured logs;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto got = capture(HELPER_SOCKET, logs_endpoint.request);
        if (!got) {
            return fail(got.error());
        }
        logs = *got;
        if (std::count(logs.body.begin(), logs.body.end(), '\n') == 99 && logs.body.size() == 100 * 60 + 99) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (logs.body.size() != 100 * 60 + 99) {
        return fail("the helper log does not hold the Core's 100 lines of 60 bytes but " +
                    std::to_string(logs.body.size()) + " bytes, ending: " + logs.body.substr(logs.body.size() - 300));
    }
    auto ping = capture(HELPER_SOCKET, ping_endpoint.request);
    auto missing = capture(HELPER_SOCKET, missing_endpoint.request);
    if (!ping || !missing || ping->status != 200 || missing->status != 404) {
        return fail("unexpected ping or 404 reply from the helper");
    }

    // The peers, with the same bodies.
    progress("starting nginx and the raw ping-pong");
    const std::string nginx_socket = WORK + "/nginx.sock";
    auto nginx = start_nginx(options, options.build + "/nginx-peer", nginx_socket, logs, *ping, *missing);
    if (!nginx) {
        return fail(nginx.error());
    }
    for (const Endpoint* e : {&logs_endpoint, &ping_endpoint, &missing_endpoint}) {
        auto peer = capture(nginx_socket, e->request);
        auto own = capture(HELPER_SOCKET, e->request);
        if (!peer || !own || peer->body != own->body || peer->status != own->status) {
            return fail("nginx does not answer " + e->name + " with the helper's body");
        }
    }
    std::this_thread::sleep_for(300ms);
    const long nginx_idle_rss = nginx_rss(*nginx);

    std::vector<Endpoint> endpoints{logs_endpoint, ping_endpoint, missing_endpoint};
    endpoints[0].body = logs.body.size();
    endpoints[1].body = ping->body.size();
    endpoints[2].body = missing->body.size();
    std::vector<CannedReply> canned{{WORK + "/raw-logs.sock", logs.whole},
                                    {WORK + "/raw-ping.sock", ping->whole},
                                    {WORK + "/raw-missing.sock", missing->whole}};
    auto ping_pong = start_ping_pong(canned);
    if (!ping_pong) {
        return fail(ping_pong.error());
    }

    // Requests: every cell measures the three targets one after the other, `rounds` times,
    // and keeps each target's best run, so a burst of noise from elsewhere hits all alike.
    const std::array<unsigned, 3> connection_counts{1, 8, 64};
    // [endpoint][connections][target]
    LoadResult best[3][3][3] = {};
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t e = 0; e < endpoints.size(); ++e) {
            for (std::size_t c = 0; c < connection_counts.size(); ++c) {
                progress("round " + std::to_string(round + 1) + ": " + endpoints[e].name + " at " +
                         std::to_string(connection_counts[c]) + " connections");
                const std::array<std::string, 3> sockets{HELPER_SOCKET, nginx_socket, canned[e].socket_path};
                for (std::size_t t = 0; t < 3; ++t) {
                    LoadPlan plan;
                    plan.socket_path = sockets[t];
                    plan.request = endpoints[e].request;
                    plan.connections = connection_counts[c];
                    plan.duration = options.duration;
                    plan.expect_status = endpoints[e].status;
                    plan.expect_body = endpoints[e].body;
                    auto result = load_as(OWNER, plan);
                    if (!result) {
                        return fail(result.error());
                    }
                    if (result->per_second > best[e][c][t].per_second) {
                        best[e][c][t] = *result;
                    }
                }
            }
        }
    }

    // The owner's latency under a flood of refused connections from another user.
    progress("owner latency with and without a flood of refused connections");
    LoadResult quiet_keep{}, flooded_keep{}, quiet_new{}, flooded_new{};
    long flood_connections = 0;
    double flood_seconds = 0;
    for (int round = 0; round < options.rounds; ++round) {
        for (bool reconnect : {false, true}) {
            LoadPlan plan;
            plan.socket_path = HELPER_SOCKET;
            plan.request = logs_endpoint.request;
            plan.expect_status = 200;
            plan.expect_body = logs.body.size();
            plan.duration = options.duration;
            plan.reconnect_each = reconnect;
            auto quiet = load_as(OWNER, plan);
            if (!quiet) {
                return fail(quiet.error());
            }
            auto flood = Flood::start(HELPER_SOCKET);
            if (!flood) {
                return fail(flood.error());
            }
            const auto flood_begin = Clock::now();
            std::this_thread::sleep_for(200ms);
            auto flooded = load_as(OWNER, plan);
            flood_seconds += std::chrono::duration<double>(Clock::now() - flood_begin).count();
            flood_connections += flood->stop();
            if (!flooded) {
                return fail(flooded.error());
            }
            // The lower median of the rounds is kept for each, quiet and flooded alike.
            LoadResult& q = reconnect ? quiet_new : quiet_keep;
            LoadResult& f = reconnect ? flooded_new : flooded_keep;
            if (q.requests == 0 || quiet->p50_us < q.p50_us) {
                q = *quiet;
            }
            if (f.requests == 0 || flooded->p50_us < f.p50_us) {
                f = *flooded;
            }
        }
    }

    // Per-connection memory.
    progress("1,000 idle keep-alive connections");
    auto helper_rss = rss_with_idle_connections({helper->pid()}, HELPER_SOCKET, 1000, missing_endpoint.request);
    if (!helper_rss) {
        return fail(helper_rss.error());
    }
    std::vector<pid_t> nginx_pids = children_of(nginx->pid());
    if (nginx_pids.size() != 1) {
        return fail("nginx does not run exactly one worker");
    }
    nginx_pids.push_back(nginx->pid());
    auto nginx_rss_1000 = rss_with_idle_connections(nginx_pids, nginx_socket, 1000, missing_endpoint.request);
    if (!nginx_rss_1000) {
        return fail(nginx_rss_1000.error());
    }
    const long nginx_worker_delta = nginx_rss_1000->second - nginx_rss_1000->first;
    const long nginx_total_1000 = nginx_rss_1000->second;

    if (auto stopped = stop_helper(*helper); !stopped) {
        return fail(stopped.error());
    }
    nginx->signal(SIGQUIT);
    (void)nginx->wait(10s);
    *ping_pong = Child();

    // Core start of 64 MiB, on the helper built for that Core.
    progress("Core start and stop, 64 MiB");
    auto large_helper = start_helper(large, helper_output);
    if (!large_helper) {
        return fail(large_helper.error());
    }
    if (!wait_connectable(HELPER_SOCKET, 10s, [&] { return !large_helper->wait(0ms); })) {
        return fail("the 64 MiB helper did not listen");
    }
    auto large_cycles = measure_core_cycles(9);
    if (!large_cycles) {
        return fail(large_cycles.error());
    }
    if (auto stopped = stop_helper(*large_helper); !stopped) {
        return fail(stopped.error());
    }

    progress("OpenSSL hashing and bare spawn of the same files");
    auto small_hash = measure_hash(small.core, 15);
    auto large_hash = measure_hash(large.core, 9);
    auto small_spawn = measure_spawn(small.core, 15);
    auto large_spawn = measure_spawn(large.core, 9);
    if (!small_hash || !large_hash || !small_spawn || !large_spawn) {
        return fail("hashing or spawning the Core files failed");
    }

    // ----- The table -----
    struct stat small_stat {}, large_stat {};
    ::stat(small.core.c_str(), &small_stat);
    ::stat(large.core.c_str(), &large_stat);
    const double small_mib = static_cast<double>(small_stat.st_size) / (1 << 20);
    const double large_mib = static_cast<double>(large_stat.st_size) / (1 << 20);

    out << "## Requests over the Unix socket (keep-alive HTTP/1.1, best of " << options.rounds << " runs of "
        << fixed(static_cast<double>(options.duration.count()) / 1000, 1) << " s)\n\n";
    out << "| Load | Helper req/s | nginx req/s | Raw req/s | Helper/nginx | Helper/raw | Helper p50 / p90 / p99 µs "
           "| nginx p50 / p90 / p99 µs | Raw p50 / p90 / p99 µs |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
        for (std::size_t c = 0; c < connection_counts.size(); ++c) {
            const auto& [h, n, r] = best[e][c];
            out << "| " << endpoints[e].name << " × " << connection_counts[c] << " | " << grouped(h.per_second) << " | "
                << grouped(n.per_second) << " | " << grouped(r.per_second) << " | " << ratio(h.per_second, n.per_second)
                << " | " << ratio(h.per_second, r.per_second) << " | " << latency(h) << " | " << latency(n) << " | "
                << latency(r) << " |\n";
        }
    }
    out << "\nBodies: GET logs " << logs.body.size() << " bytes (100 lines of 60), GET ping " << ping->body.size()
        << " bytes, 404 " << missing->body.size() << " bytes. Raw: a thread per connection that reads each request "
        << "and writes the helper's reply bytes back.\n\n";

    out << "## Refused-connection flood (owner GET logs, 1 connection; another user connects and hangs up)\n\n";
    out << "| Owner | p50 µs quiet | p50 µs flooded | Flooded/quiet | p99 µs quiet | p99 µs flooded |\n";
    out << "|---|---:|---:|---:|---:|---:|\n";
    out << "| keep-alive | " << fixed(quiet_keep.p50_us, 1) << " | " << fixed(flooded_keep.p50_us, 1) << " | "
        << ratio(flooded_keep.p50_us, quiet_keep.p50_us) << " | " << fixed(quiet_keep.p99_us, 1) << " | "
        << fixed(flooded_keep.p99_us, 1) << " |\n";
    out << "| new connection per request | " << fixed(quiet_new.p50_us, 1) << " | " << fixed(flooded_new.p50_us, 1)
        << " | " << ratio(flooded_new.p50_us, quiet_new.p50_us) << " | " << fixed(quiet_new.p99_us, 1) << " | "
        << fixed(flooded_new.p99_us, 1) << " |\n";
    out << "\nThe flood made " << grouped(static_cast<double>(flood_connections) / std::max(flood_seconds, 1e-9))
        << " refused connections/s.\n\n";

    const double small_start = median(small_cycles->start_ms);
    const double large_start = median(large_cycles->start_ms);
    const double stop = median([&] {
        auto all = small_cycles->stop_ms;
        all.insert(all.end(), large_cycles->stop_ms.begin(), large_cycles->stop_ms.end());
        return all;
    }());
    // The helper's own hashing rate: the extra time that the extra megabytes cost.
    const double helper_rate = (large_mib - small_mib) / ((large_start - small_start) / 1000);
    const double openssl_rate = large_mib / (*large_hash / 1000);
    const double small_bound = *small_hash + 2 * *small_spawn;
    const double large_bound = *large_hash + 2 * *large_spawn;

    out << "## Core and service (medians)\n\n";
    out << "| Measure | Helper | Reference | Helper/reference |\n";
    out << "|---|---:|---:|---:|\n";
    out << "| Core start, " << fixed(small_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + 2 × "
        << "posix_spawn = " << fixed(*small_hash, 2) << " + 2 × " << fixed(*small_spawn, 2) << ") | "
        << fixed(small_start, 2) << " | " << fixed(small_bound, 2) << " | " << ratio(small_start, small_bound) << " |\n";
    out << "| Core start, " << fixed(large_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + 2 × "
        << "posix_spawn = " << fixed(*large_hash, 2) << " + 2 × " << fixed(*large_spawn, 2) << ") | "
        << fixed(large_start, 2) << " | " << fixed(large_bound, 2) << " | " << ratio(large_start, large_bound) << " |\n";
    out << "| Core hashing, MiB/s (helper: the extra " << fixed(large_mib - small_mib, 0)
        << " MiB over the extra start time; reference: OpenSSL SHA-256, 4096-byte reads of the same file) | "
        << fixed(helper_rate, 0) << " | " << fixed(openssl_rate, 0) << " | " << ratio(helper_rate, openssl_rate)
        << " |\n";
    out << "| Core stop of a Core that obeys SIGTERM, ms (reference: the 20 ms poll) | " << fixed(stop, 2)
        << " | 20.00 | " << ratio(stop, 20) << " |\n";
    out << "| Service start-up to a connectable socket, ms | " << fixed(lifecycle->startup_ms, 2) << " | | |\n";
    out << "| Service shutdown, SIGTERM to exit, ms | " << fixed(lifecycle->shutdown_ms, 2) << " | | |\n";
    out << "| Idle RSS, KiB (reference: nginx master + worker) | " << helper_idle_rss << " | " << nginx_idle_rss
        << " | " << ratio(static_cast<double>(helper_idle_rss), static_cast<double>(nginx_idle_rss)) << " |\n";
    const double per_connection = static_cast<double>(helper_rss->second - helper_rss->first) / 1000.0;
    out << "| RSS with 1,000 idle keep-alive connections, KiB (reference: nginx) | " << helper_rss->second << " | "
        << nginx_total_1000 << " | " << ratio(static_cast<double>(helper_rss->second), static_cast<double>(nginx_total_1000))
        << " |\n";
    out << "| Per idle keep-alive connection, KiB (reference: nginx worker) | " << fixed(per_connection, 2) << " | "
        << fixed(static_cast<double>(nginx_worker_delta) / 1000.0, 2) << " | |\n\n";

    // ----- The goals -----
    auto cell = [&](std::size_t e, std::size_t c) -> const LoadResult(&)[3] { return best[e][c]; };
    auto rps_goal = [&](std::size_t e, std::size_t c, double want) {
        const auto& [h, n, r] = cell(e, c);
        (void)r;
        report.goal(endpoints[e].name + " × " + std::to_string(connection_counts[c]) + ": helper ≥ " + fixed(want, 1) +
                        "× nginx req/s",
                    ratio(h.per_second, n.per_second), h.per_second >= want * n.per_second);
    };
    rps_goal(0, 0, 1.0);
    rps_goal(0, 1, 1.0);
    rps_goal(1, 0, 0.7);
    rps_goal(1, 1, 0.7);
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
        const auto& [h, n, r] = cell(e, 0);
        (void)n;
        report.goal(endpoints[e].name + " × 1: helper p50 ≤ 1.3× raw ping-pong p50", ratio(h.p50_us, r.p50_us),
                    h.p50_us <= 1.3 * r.p50_us);
    }
    report.goal("Owner keep-alive p50 under the refused flood ≤ 1.5× without", ratio(flooded_keep.p50_us, quiet_keep.p50_us),
                flooded_keep.p50_us <= 1.5 * quiet_keep.p50_us);
    report.goal("Core hashing ≥ 0.9× OpenSSL", ratio(helper_rate, openssl_rate), helper_rate >= 0.9 * openssl_rate);
    report.goal("Core start 1 MiB ≤ hashing + 2 × spawn", fixed(small_start, 2) + " ≤ " + fixed(small_bound, 2) + " ms",
                small_start <= small_bound);
    report.goal("Core start 64 MiB ≤ hashing + 2 × spawn", fixed(large_start, 2) + " ≤ " + fixed(large_bound, 2) + " ms",
                large_start <= large_bound);
    report.goal("Stop of an obedient Core ≤ 30 ms", fixed(stop, 2) + " ms", stop <= 30);
    report.goal("Idle RSS ≤ 0.35× nginx master + worker",
                ratio(static_cast<double>(helper_idle_rss), static_cast<double>(nginx_idle_rss)),
                static_cast<double>(helper_idle_rss) <= 0.35 * static_cast<double>(nginx_idle_rss));
    report.goal("≤ 16 KiB per idle keep-alive connection", fixed(per_connection, 2) + " KiB", per_connection <= 16);

    out << "## Goals\n\n| Goal | Measured | Met |\n|---|---:|:---:|\n";
    for (const Goal& g : report.goals) {
        out << "| " << g.what << " | " << g.measured << " | " << (g.met ? "yes" : "**no**") << " |\n";
    }

    std::ostringstream header;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    double load[3] = {};
    (void)::getloadavg(load, 3);
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    header << "# Helper benchmark\n\n" << when << ", " << std::thread::hardware_concurrency()
           << " processors, load average before the table " << fixed(load[0], 2) << " / " << fixed(load[1], 2) << " / "
           << fixed(load[2], 2) << ". Helper: Release build; nginx: one worker process, access log off.\n\n";
    const std::string table = header.str() + out.str();
    std::cout << table;
    std::ofstream(options.out) << table;
    std::cerr << "bench: table written to " << options.out << "\n";
    return 0;
}

} // namespace

} // namespace vantrel::bench

// `vantrel-bench load SOCKET TARGET CONNECTIONS SECONDS [STATUS]`: one load run as the calling
// user, for profiling a server by hand.
int load_command(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: vantrel-bench load SOCKET TARGET CONNECTIONS SECONDS [STATUS]\n";
        return 2;
    }
    vantrel::bench::LoadPlan plan;
    plan.socket_path = argv[2];
    plan.request = "GET " + std::string(argv[3]) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    plan.connections = static_cast<unsigned>(std::stoul(argv[4]));
    plan.duration = std::chrono::milliseconds(static_cast<long>(std::stod(argv[5]) * 1000));
    plan.expect_status = argc > 6 ? std::stoi(argv[6]) : 200;
    auto first = vantrel::bench::fetch_once(plan.socket_path, plan.request);
    auto framed = first ? vantrel::bench::frame_response(*first) : tl::unexpected<std::string>(first.error());
    if (!framed || !*framed) {
        std::cerr << "bench: no reply from " << plan.socket_path << "\n";
        return 1;
    }
    plan.expect_body = (*framed)->size - (*framed)->body_offset;
    auto result = vantrel::bench::run_load(plan);
    if (!result) {
        std::cerr << "bench: " << result.error() << "\n";
        return 1;
    }
    std::printf("%.0f req/s, p50 %.1f µs, p90 %.1f µs, p99 %.1f µs (%llu replies)\n", result->per_second,
                result->p50_us, result->p90_us, result->p99_us, static_cast<unsigned long long>(result->requests));
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "load") {
        return load_command(argc, argv);
    }
    vantrel::bench::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--build") {
            options.build = value;
        } else if (name == "--source") {
            options.source = value;
        } else if (name == "--out") {
            options.out = value;
        } else if (name == "--seconds") {
            options.duration = std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000));
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else {
            std::cerr << "bench: unknown option " << name << "\n";
            return 2;
        }
    }
    if (options.build.empty() || options.source.empty() || options.out.empty()) {
        std::cerr << "usage: vantrel-bench --build DIR --source DIR --out FILE [--seconds S] [--rounds N]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return vantrel::bench::run(options);
}
