// The measuring half of the helper's benchmark: the Release helper beside nginx (one worker),
// Go's net/http and a raw Unix-socket ping-pong in the same run.
//
// Runs as root inside a private mount namespace with tmpfs over /run and /tmp (bench/run.sh
// sets that up), so the helper can use its fixed socket path without touching the machine's.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "measure.hpp"

#include "flood.hpp"
#include "framing.hpp"
#include "http_request.hpp"
#include "load.hpp"
#include "ping_pong.hpp"
#include "processes.hpp"
#include "service/hub/sha256.hpp"
#include "task_stats.hpp"

namespace vantrel::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Identity OWNER{4242, 4242};
const std::string HELPER_SOCKET = "/run/vantrel/helper.sock";
const std::string WORK = "/tmp/vantrel-bench";
const std::string CORE_ADDRESS = "/tmp/QuorvexSocket_4242.sock";
const std::string SESSION = "0123456789abcdef0123456789abcdef";
// The helper's blocking pool ends a thread that has been idle for 10 s; the idle count after the
// load waits this long, so that those ends are not counted as wake-ups.
constexpr std::chrono::seconds POOL_WAIT{12};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

using testing::get_request;
using testing::post_request;

// The helper's own SHA-256 of the file at `path`; with `took`, the time the digest took.
Expected<std::string> sha256_of_file(const std::string& path, std::chrono::nanoseconds* took = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return tl::unexpected<std::string>("open " + path + ": " + std::strerror(errno));
    }
    const auto begin = Clock::now();
    auto digest = sha256_hex(fd.get());
    if (took) {
        *took = Clock::now() - begin;
    }
    if (!digest) {
        return tl::unexpected<std::string>("hash " + path + ": " + digest.error().report());
    }
    return *digest;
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
    return as_expected(spawn(launch));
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
// Start and stop the Core `cycles` times over one keep-alive connection, as the owner.
struct CoreCycles {
    std::vector<double> start_ms;
    std::vector<double> stop_ms;
};

// What the owner's child process measured: each cycle's start and stop, in ns.
struct CycleTimes {
    static constexpr int MOST = 32;
    int count = 0;
    std::array<std::int64_t, MOST> start_ns{};
    std::array<std::int64_t, MOST> stop_ns{};
};

// A control socket for the Core at CORE_ADDRESS, bound (by the owner) but not listening.
Expected<UniqueFd> bind_core_address() {
    ::unlink(CORE_ADDRESS.c_str());
    UniqueFd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, CORE_ADDRESS.c_str(), CORE_ADDRESS.size() + 1);
    if (::bind(control.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return tl::unexpected<std::string>("bind " + CORE_ADDRESS + ": " + std::strerror(errno));
    }
    return control;
}

// Runs in the owner's child process.
Expected<CycleTimes> time_core_cycles(int cycles) {
    auto control = bind_core_address();
    if (!control) {
        return tl::unexpected<std::string>(control.error());
    }
    auto connected = connect_unix(HELPER_SOCKET);
    if (!connected) {
        return tl::unexpected<std::string>(connected.error());
    }
    UniqueFd fd(*connected);
    const std::string start =
        post_request("/start", R"({"address":")" + CORE_ADDRESS + R"(","sessionId":")" + SESSION + R"("})");
    const std::string stop = post_request("/stop", R"({"sessionId":")" + SESSION + R"("})");
    CycleTimes times;
    for (; times.count < std::min(cycles, CycleTimes::MOST); ++times.count) {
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
        const auto at = static_cast<std::size_t>(times.count);
        times.start_ns[at] = (t1 - t0).count();
        times.stop_ns[at] = (t3 - t2).count();
        std::this_thread::sleep_for(20ms);
    }
    return times;
}

Expected<CoreCycles> measure_core_cycles(int cycles) {
    auto times = run_as_record<CycleTimes>(OWNER, [cycles] { return time_core_cycles(cycles); });
    if (!times) {
        return tl::unexpected<std::string>(times.error());
    }
    CoreCycles result;
    for (std::size_t i = 0; i < static_cast<std::size_t>(times->count); ++i) {
        result.start_ms.push_back(static_cast<double>(times->start_ns[i]) / 1e6);
        result.stop_ms.push_back(static_cast<double>(times->stop_ns[i]) / 1e6);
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

std::string nginx_quoted(const std::string& body) {
    std::string out;
    for (char c : body) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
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
    auto child = as_expected(spawn_listening(launch, socket, "nginx", prefix + "/error.log"));
    if (!child) {
        return child;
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

// Go's net/http with the helper's bodies; GET /ping opens the same Core file as the helper.
Expected<Child> start_go(const Options& options, const std::string& dir, const std::string& socket,
                         const std::string& core, const std::string& digest, const Captured& logs, const Captured& ping,
                         const Captured& missing) {
    ::mkdir(dir.c_str(), 0755);
    const std::vector<std::pair<std::string, const Captured*>> bodies{
        {dir + "/logs.body", &logs}, {dir + "/ping.body", &ping}, {dir + "/missing.body", &missing}};
    for (const auto& [path, reply] : bodies) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << reply->body;
        if (!file.flush()) {
            return tl::unexpected<std::string>("cannot write " + path);
        }
    }
    Launch launch;
    launch.argv = {options.build + "/bin/gohttp-peer",
                   "-socket",
                   socket,
                   "-logs",
                   bodies[0].first,
                   "-ping",
                   bodies[1].first,
                   "-missing",
                   bodies[2].first,
                   "-core",
                   core,
                   "-sha256",
                   digest};
    launch.output = dir + "/output.log";
    launch.death_signal = SIGKILL;
    return as_expected(spawn_listening(launch, socket, "the Go peer", launch.output));
}

// The context switches of every thread of `pid` over `window`, per thread name, with nothing
// sent to it; sampled every 100 ms so that a thread that ends in the window keeps its count.
std::vector<TaskWatch::Named> idle_wakeups(pid_t pid, std::chrono::seconds window) {
    TaskWatch watch({pid});
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
        watch.sample();
    }
    return watch.by_name();
}

// One endpoint of the request cells: every reply to `request` must carry `status` and a body of
// `body` bytes (known once the helper's reply has been captured).
struct Endpoint {
    std::string name;
    std::string request;
    int status;
    std::size_t body;
};

Expected<LoadResult> load_as(const Identity& who, const LoadPlan& plan, const std::function<void()>& tick = {}) {
    auto result = run_as_record<LoadResult>(
        who, [&plan]() { return run_load(plan); }, tick);
    if (!result) {
        return tl::unexpected<std::string>(plan.socket_path + ": " + result.error());
    }
    return result;
}

// RSS of `pids` before and with `count` idle keep-alive connections of the owner, each of which
// has been answered once.
struct RssWithConnections {
    long before = 0;
    long with = 0;
};

Expected<RssWithConnections> rss_with_idle_connections(const std::vector<pid_t>& pids, const std::string& socket,
                                                       int count, const std::string& request) {
    auto total = [&pids] {
        long sum = 0;
        for (pid_t pid : pids) {
            sum += rss_kib(pid).value_or(0);
        }
        return sum;
    };
    return run_as_record<RssWithConnections>(OWNER, [&]() -> Expected<RssWithConnections> {
        RssWithConnections rss;
        rss.before = total();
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
        rss.with = total();
        return rss;
    });
}

// What the phases of one run hand on to each other, in the order they fill it.
struct Run {
    explicit Run(const Options& given) : options(given) {}

    const Options& options;
    HelperBuild small;
    HelperBuild large;
    std::string helper_output;
    std::string digest;              // of the 1 MiB Core
    std::vector<Endpoint> endpoints; // GET logs, GET ping, 404
    Child helper;                    // the 1 MiB helper that serves the requests
    CoreCycles small_cycles;
    Captured logs;
    Captured ping;
    Captured missing;
    Child nginx;
    Child go;
    Child ping_pong;
    std::string nginx_socket = WORK + "/nginx.sock";
    std::string go_socket = WORK + "/gohttp.sock";
    std::vector<CannedReply> canned; // the raw ping-pong's, one per endpoint
    std::vector<pid_t> nginx_pids;   // its worker, then its master
    std::array<std::vector<pid_t>, Measurements::TARGETS> server_pids;
};

void progress(const std::string& step) { std::cerr << "bench: " << step << "\n"; }

Expected<Child> start_listening_helper(const HelperBuild& build, const std::string& output, const std::string& name) {
    auto helper = start_helper(build, output);
    if (!helper) {
        return helper;
    }
    std::optional<int> ended;
    if (!wait_connectable(HELPER_SOCKET, 10s, [&] { return !(ended = helper->wait(0ms)); })) {
        return tl::unexpected<std::string>(
            name + (ended ? " ended with wait status " + std::to_string(*ended) : " did not listen within 10 s"));
    }
    return helper;
}

// Root, the descriptor limit, the work directories, both helper builds and the small Core's digest.
Expected<void> prepare(Run& run) {
    if (::geteuid() != 0) {
        return tl::unexpected<std::string>("needs root (it runs the helper as its service would)");
    }
    rlimit files{20000, 20000};
    (void)::setrlimit(RLIMIT_NOFILE, &files);
    ::mkdir(WORK.c_str(), 0755);
    ::mkdir("/run/vantrel", 0755);
    const std::string results = run.options.build + "/results";
    ::mkdir(results.c_str(), 0755);
    run.helper_output = results + "/helper-output.log";
    ::unlink(run.helper_output.c_str());
    run.small = {run.options.build + "/bench-1m/helper", run.options.build + "/bench-1m/VantrelCore"};
    run.large = {run.options.build + "/bench-64m/helper", run.options.build + "/bench-64m/VantrelCore"};
    auto digest = sha256_of_file(run.small.core);
    if (!digest) {
        return tl::unexpected<std::string>(digest.error());
    }
    run.digest = *digest;
    run.endpoints = {{"GET logs", get_request("/logs"), 200, 0},
                     {"GET ping", get_request("/ping?coreSha256=" + run.digest), 200, 0},
                     {"404", get_request("/missing"), 404, 0}};
    return {};
}

// The service's start-up to a connectable socket and its shutdown on SIGTERM.
Expected<void> lifecycle(Run& run, Measurements& m) {
    progress("service start-up and shutdown");
    auto figures = measure_lifecycle(run.small, run.helper_output, 10);
    if (!figures) {
        return tl::unexpected<std::string>(figures.error());
    }
    m.startup_ms = figures->startup_ms;
    m.shutdown_ms = figures->shutdown_ms;
    return {};
}

// The helper that serves the rest of the run: its wake-ups while fresh and idle, then its RSS
// once every endpoint has been asked once.
Expected<void> serve(Run& run, Measurements& m) {
    auto helper = start_listening_helper(run.small, run.helper_output, "the helper");
    if (!helper) {
        return tl::unexpected<std::string>(helper.error());
    }
    run.helper = std::move(*helper);
    // The connection that found the socket listening is closed at once; once the helper has
    // seen it go, nothing is sent to it for the window.
    m.idle_window = run.options.idle_window;
    m.pool_wait = POOL_WAIT;
    progress("the fresh helper's wake-ups over " + std::to_string(run.options.idle_window.count()) + " idle seconds");
    std::this_thread::sleep_for(500ms);
    m.idle_fresh = idle_wakeups(run.helper.pid(), run.options.idle_window);
    for (const Endpoint& e : run.endpoints) {
        if (auto warm = capture(HELPER_SOCKET, e.request); !warm) {
            return tl::unexpected<std::string>(warm.error());
        }
    }
    std::this_thread::sleep_for(300ms);
    m.helper_idle_rss = rss_kib(run.helper.pid()).value_or(0);
    return {};
}

// Core start and stop with the 1 MiB Core; the starts also fill the log with the Core's 100 lines.
Expected<void> small_core(Run& run, Measurements&) {
    progress("Core start and stop, 1 MiB");
    auto cycles = measure_core_cycles(15);
    if (!cycles) {
        return tl::unexpected<std::string>(cycles.error());
    }
    run.small_cycles = std::move(*cycles);
    return {};
}

// The helper's replies, which the peers then serve byte for byte: the log once it holds the
// Core's 100 lines of 60 bytes, the ping and the 404.
Expected<void> capture_bodies(Run& run, Measurements& m) {
    constexpr std::size_t FULL_LOG = 100 * 60 + 99;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto got = capture(HELPER_SOCKET, run.endpoints[0].request);
        if (!got) {
            return tl::unexpected<std::string>(got.error());
        }
        run.logs = *got;
        if (std::count(run.logs.body.begin(), run.logs.body.end(), '\n') == 99 && run.logs.body.size() == FULL_LOG) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (run.logs.body.size() != FULL_LOG) {
        return tl::unexpected<std::string>("the helper log does not hold the Core's 100 lines of 60 bytes but " +
                                           std::to_string(run.logs.body.size()) +
                                           " bytes, ending: " + run.logs.body.substr(run.logs.body.size() - 300));
    }
    auto ping = capture(HELPER_SOCKET, run.endpoints[1].request);
    auto missing = capture(HELPER_SOCKET, run.endpoints[2].request);
    if (!ping || !missing || ping->status != 200 || missing->status != 404) {
        return tl::unexpected<std::string>("unexpected ping or 404 reply from the helper");
    }
    run.ping = *ping;
    run.missing = *missing;
    const std::array<const Captured*, 3> replies{&run.logs, &run.ping, &run.missing};
    const std::array<std::string, 3> raw_sockets{"/raw-logs.sock", "/raw-ping.sock", "/raw-missing.sock"};
    for (std::size_t e = 0; e < run.endpoints.size(); ++e) {
        run.endpoints[e].body = replies[e]->body.size();
        m.endpoints.push_back(run.endpoints[e].name);
        run.canned.push_back({WORK + raw_sockets[e], replies[e]->whole});
    }
    m.logs_body = run.logs.body.size();
    m.ping_body = run.ping.body.size();
    m.missing_body = run.missing.body.size();
    return {};
}

// A peer is compared with the helper only once it answers every request as the helper does:
// the name of the first endpoint it answers otherwise.
std::optional<std::string> mismatch(const Run& run, const std::string& socket) {
    for (const Endpoint& e : run.endpoints) {
        auto peer = capture(socket, e.request);
        auto own = capture(HELPER_SOCKET, e.request);
        if (!peer || !own || peer->body != own->body || peer->status != own->status) {
            return e.name;
        }
    }
    return std::nullopt;
}

// nginx and the Go peer with the helper's bodies, and the raw ping-pong with its replies.
Expected<void> start_peers(Run& run, Measurements& m) {
    progress("starting nginx, the Go peer and the raw ping-pong");
    auto nginx =
        start_nginx(run.options, run.options.build + "/nginx-peer", run.nginx_socket, run.logs, run.ping, run.missing);
    if (!nginx) {
        return tl::unexpected<std::string>(nginx.error());
    }
    run.nginx = std::move(*nginx);
    if (auto endpoint = mismatch(run, run.nginx_socket)) {
        return tl::unexpected<std::string>("nginx does not answer " + *endpoint + " with the helper's body");
    }
    auto go = start_go(run.options, run.options.build + "/gohttp-peer", run.go_socket, run.small.core, run.digest,
                       run.logs, run.ping, run.missing);
    if (!go) {
        return tl::unexpected<std::string>(go.error());
    }
    run.go = std::move(*go);
    if (auto endpoint = mismatch(run, run.go_socket)) {
        return tl::unexpected<std::string>("the Go peer does not answer " + *endpoint + " with the helper's body");
    }
    std::this_thread::sleep_for(300ms);
    m.nginx_idle_rss = nginx_rss(run.nginx);
    auto ping_pong = start_ping_pong(run.canned);
    if (!ping_pong) {
        return tl::unexpected<std::string>(ping_pong.error());
    }
    run.ping_pong = std::move(*ping_pong);
    run.nginx_pids = children_of(run.nginx.pid());
    if (run.nginx_pids.size() != 1) {
        return tl::unexpected<std::string>("nginx does not run exactly one worker");
    }
    run.nginx_pids.push_back(run.nginx.pid());
    run.server_pids = {std::vector<pid_t>{run.helper.pid()}, run.nginx_pids, std::vector<pid_t>{run.go.pid()},
                       std::vector<pid_t>{run.ping_pong.pid()}};
    return {};
}

// One cell: endpoint `e` at `connections` against each of the four targets, one after the
// other; each target keeps its run with the most requests per second.
Expected<void> measure_cell(Run& run, Measurements& m, std::size_t e, std::size_t c) {
    const std::array<std::string, Measurements::TARGETS> sockets{HELPER_SOCKET, run.nginx_socket, run.go_socket,
                                                                 run.canned[e].socket_path};
    for (std::size_t t = 0; t < Measurements::TARGETS; ++t) {
        LoadPlan plan;
        plan.socket_path = sockets[t];
        plan.request = run.endpoints[e].request;
        plan.connections = m.connection_counts[c];
        plan.duration = run.options.duration;
        plan.expect_status = run.endpoints[e].status;
        plan.expect_body = run.endpoints[e].body;
        TaskWatch server(run.server_pids[t]);
        auto result = load_as(OWNER, plan, [&server] { server.sample(); });
        server.sample();
        if (!result) {
            return tl::unexpected<std::string>(result.error());
        }
        if (result->per_second > m.best[e][c][t].load.per_second) {
            const auto spent = server.total();
            const double replies = static_cast<double>(std::max<std::uint64_t>(result->all_replies, 1));
            m.best[e][c][t] = {*result, static_cast<double>(spent.cpu_ns) / 1000.0 / replies,
                               static_cast<double>(spent.switches) / replies};
        }
    }
    return {};
}

// Every cell, `rounds` times: a burst of noise from elsewhere hits all targets alike.
Expected<void> requests(Run& run, Measurements& m) {
    m.connection_counts = {1, 8, 64};
    for (int round = 0; round < run.options.rounds; ++round) {
        for (std::size_t e = 0; e < run.endpoints.size(); ++e) {
            for (std::size_t c = 0; c < m.connection_counts.size(); ++c) {
                progress("round " + std::to_string(round + 1) + ": " + run.endpoints[e].name + " at " +
                         std::to_string(m.connection_counts[c]) + " connections");
                if (auto measured = measure_cell(run, m, e, c); !measured) {
                    return measured;
                }
            }
        }
    }
    return {};
}

// The owner's GET logs without and then under a flood; the lower median of the rounds is kept
// for each, quiet and flooded alike.
Expected<void> flood_round(Run& run, Measurements& m, bool reconnect) {
    LoadPlan plan;
    plan.socket_path = HELPER_SOCKET;
    plan.request = run.endpoints[0].request;
    plan.expect_status = 200;
    plan.expect_body = run.logs.body.size();
    plan.duration = run.options.duration;
    plan.reconnect_each = reconnect;
    auto quiet = load_as(OWNER, plan);
    if (!quiet) {
        return tl::unexpected<std::string>(quiet.error());
    }
    auto flooder = Flood::start(HELPER_SOCKET);
    if (!flooder) {
        return tl::unexpected<std::string>(flooder.error());
    }
    const auto flood_begin = Clock::now();
    std::this_thread::sleep_for(200ms);
    auto flooded = load_as(OWNER, plan);
    m.flood_seconds += std::chrono::duration<double>(Clock::now() - flood_begin).count();
    m.flood_connections += flooder->stop();
    if (!flooded) {
        return tl::unexpected<std::string>(flooded.error());
    }
    LoadResult& q = reconnect ? m.quiet_new : m.quiet_keep;
    LoadResult& f = reconnect ? m.flooded_new : m.flooded_keep;
    if (q.requests == 0 || quiet->p50_us < q.p50_us) {
        q = *quiet;
    }
    if (f.requests == 0 || flooded->p50_us < f.p50_us) {
        f = *flooded;
    }
    return {};
}

// The owner's latency under a flood of refused connections from another user.
Expected<void> flood(Run& run, Measurements& m) {
    progress("owner latency with and without a flood of refused connections");
    for (int round = 0; round < run.options.rounds; ++round) {
        for (bool reconnect : {false, true}) {
            if (auto measured = flood_round(run, m, reconnect); !measured) {
                return measured;
            }
        }
    }
    return {};
}

// Per-connection memory of the helper and of nginx.
Expected<void> idle_connections(Run& run, Measurements& m) {
    progress("1,000 idle keep-alive connections");
    const std::string& request = run.endpoints[2].request;
    auto helper = rss_with_idle_connections({run.helper.pid()}, HELPER_SOCKET, 1000, request);
    if (!helper) {
        return tl::unexpected<std::string>(helper.error());
    }
    m.helper_rss_before_1000 = helper->before;
    m.helper_rss_with_1000 = helper->with;
    auto nginx = rss_with_idle_connections(run.nginx_pids, run.nginx_socket, 1000, request);
    if (!nginx) {
        return tl::unexpected<std::string>(nginx.error());
    }
    m.nginx_worker_delta_1000 = nginx->with - nginx->before;
    m.nginx_total_1000 = nginx->with;
    return {};
}

// The peers gone, the loaded helper's wake-ups once its pool's idle threads could end; then the
// helper is stopped.
Expected<void> idle(Run& run, Measurements& m) {
    progress("the loaded helper's wake-ups over " + std::to_string(run.options.idle_window.count()) +
             " idle seconds, after " + std::to_string(POOL_WAIT.count()) + " s for the pool's idle threads to end");
    run.nginx.signal(SIGQUIT);
    (void)run.nginx.wait(10s);
    run.go.signal(SIGTERM);
    (void)run.go.wait(10s);
    run.ping_pong = Child();
    std::this_thread::sleep_for(POOL_WAIT);
    m.idle_after_load = idle_wakeups(run.helper.pid(), run.options.idle_window);
    return stop_helper(run.helper);
}

// Core start and stop of 64 MiB, on the helper built for that Core, and the medians of both sizes.
Expected<void> large_core(Run& run, Measurements& m) {
    progress("Core start and stop, 64 MiB");
    auto helper = start_listening_helper(run.large, run.helper_output, "the 64 MiB helper");
    if (!helper) {
        return tl::unexpected<std::string>(helper.error());
    }
    auto cycles = measure_core_cycles(9);
    if (!cycles) {
        return tl::unexpected<std::string>(cycles.error());
    }
    if (auto stopped = stop_helper(*helper); !stopped) {
        return stopped;
    }
    m.small_start_ms = median(run.small_cycles.start_ms);
    m.large_start_ms = median(cycles->start_ms);
    auto stops = run.small_cycles.stop_ms;
    stops.insert(stops.end(), cycles->stop_ms.begin(), cycles->stop_ms.end());
    m.stop_ms = median(std::move(stops));
    return {};
}

// What a Core start cannot beat: hashing the same files and a bare spawn of them.
Expected<void> references(Run& run, Measurements& m) {
    progress("OpenSSL hashing and bare spawn of the same files");
    auto small_hash = measure_hash(run.small.core, 15);
    auto large_hash = measure_hash(run.large.core, 9);
    auto small_spawn = measure_spawn(run.small.core, 15);
    auto large_spawn = measure_spawn(run.large.core, 9);
    if (!small_hash || !large_hash || !small_spawn || !large_spawn) {
        return tl::unexpected<std::string>("hashing or spawning the Core files failed");
    }
    struct stat small_stat {
    }, large_stat{};
    ::stat(run.small.core.c_str(), &small_stat);
    ::stat(run.large.core.c_str(), &large_stat);
    m.small_core_mib = static_cast<double>(small_stat.st_size) / (1 << 20);
    m.large_core_mib = static_cast<double>(large_stat.st_size) / (1 << 20);
    m.small_hash_ms = *small_hash;
    m.large_hash_ms = *large_hash;
    m.small_spawn_ms = *small_spawn;
    m.large_spawn_ms = *large_spawn;
    return {};
}

// One build's run of one spin load, as a cell of the request tables measures it.
Expected<Measurements::SpinFigures> spin_load(const Endpoint& endpoint, unsigned connections, pid_t helper,
                                              std::chrono::milliseconds duration) {
    // The ping's body names the helper's own path, which differs from build to build.
    auto reply = capture(HELPER_SOCKET, endpoint.request);
    if (!reply) {
        return tl::unexpected<std::string>(reply.error());
    }
    LoadPlan plan;
    plan.socket_path = HELPER_SOCKET;
    plan.request = endpoint.request;
    plan.connections = connections;
    plan.duration = duration;
    plan.expect_status = endpoint.status;
    plan.expect_body = reply->body.size();
    TaskWatch server({helper});
    auto result = load_as(OWNER, plan, [&server] { server.sample(); });
    server.sample();
    if (!result) {
        return tl::unexpected<std::string>(result.error());
    }
    const auto spent = server.total();
    const double replies = static_cast<double>(std::max<std::uint64_t>(result->all_replies, 1));
    return Measurements::SpinFigures{result->per_second, result->p50_us, result->p99_us,
                                     static_cast<double>(spent.cpu_ns) / 1000.0 / replies,
                                     static_cast<double>(spent.switches) / replies};
}

// The spin on its own: the shipped helper and the build without it take turns (the order
// reversed every other round, so a slow spell of the machine falls on each alike), each under
// GET ping (the request that hops to the blocking pool) and 404 (one that does not).
Expected<void> spins(Run& run, Measurements& m) {
    m.spin_rounds = run.options.spin_rounds;
    if (m.spin_rounds == 0) {
        return {};
    }
    const std::array<std::string, Measurements::SPIN_VARIANTS> dirs{"bench-1m", "bench-no-hop-spin"};
    struct Load {
        const Endpoint* endpoint;
        unsigned connections;
    };
    const std::vector<Load> loads{
        {&run.endpoints[1], 1}, {&run.endpoints[1], 8}, {&run.endpoints[1], 64}, {&run.endpoints[2], 1}};
    using Runs = std::array<std::vector<Measurements::SpinFigures>, Measurements::SPIN_VARIANTS>;
    std::vector<Runs> runs(loads.size());
    for (int round = 0; round < m.spin_rounds; ++round) {
        for (std::size_t i = 0; i < Measurements::SPIN_VARIANTS; ++i) {
            const std::size_t v = round % 2 == 0 ? i : Measurements::SPIN_VARIANTS - 1 - i;
            progress("spins, round " + std::to_string(round + 1) + ": " + Measurements::SPIN_VARIANT_NAMES[v]);
            const HelperBuild build{run.options.build + "/" + dirs[v] + "/helper",
                                    run.options.build + "/" + dirs[v] + "/VantrelCore"};
            // A start that a busy machine holds up past the limit is tried again, twice at most.
            auto helper = start_listening_helper(build, run.helper_output, dirs[v] + "/helper");
            for (int retry = 0; !helper && retry < 2; ++retry) {
                progress(helper.error() + ", trying again");
                helper = start_listening_helper(build, run.helper_output, dirs[v] + "/helper");
            }
            if (!helper) {
                return tl::unexpected<std::string>(helper.error());
            }
            for (std::size_t l = 0; l < loads.size(); ++l) {
                auto figures = spin_load(*loads[l].endpoint, loads[l].connections, helper->pid(), run.options.duration);
                if (!figures) {
                    return tl::unexpected<std::string>(figures.error());
                }
                runs[l][v].push_back(*figures);
            }
            if (auto stopped = stop_helper(*helper); !stopped) {
                return stopped;
            }
        }
    }
    for (std::size_t l = 0; l < loads.size(); ++l) {
        m.spin_loads.push_back(loads[l].endpoint->name + " × " + std::to_string(loads[l].connections));
        auto& medians = m.spins.emplace_back();
        for (std::size_t v = 0; v < Measurements::SPIN_VARIANTS; ++v) {
            auto of = [&](double Measurements::SpinFigures::*field) {
                std::vector<double> values;
                for (const auto& figures : runs[l][v]) {
                    values.push_back(figures.*field);
                }
                return median(std::move(values));
            };
            medians[v] = {of(&Measurements::SpinFigures::per_second), of(&Measurements::SpinFigures::p50_us),
                          of(&Measurements::SpinFigures::p99_us), of(&Measurements::SpinFigures::cpu_us),
                          of(&Measurements::SpinFigures::switches)};
        }
    }
    return {};
}

} // namespace

Expected<Measurements> measure(const Options& options) {
    using Phase = Expected<void> (*)(Run&, Measurements&);
    static constexpr Phase PHASES[] = {lifecycle,   serve,      small_core, capture_bodies,
                                       start_peers, requests,   flood,      idle_connections,
                                       idle,        large_core, references, spins};
    Run run(options);
    if (auto prepared = prepare(run); !prepared) {
        return tl::unexpected<std::string>(prepared.error());
    }
    Measurements m;
    m.rounds = options.rounds;
    m.duration = options.duration;
    for (Phase phase : PHASES) {
        if (options.only_spins && phase != spins) {
            continue;
        }
        if (auto done = phase(run, m); !done) {
            return tl::unexpected<std::string>(done.error());
        }
    }
    return m;
}

} // namespace vantrel::bench
