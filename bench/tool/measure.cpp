// The measuring half of the helper's benchmark: the Release helper beside nginx (one worker),
// Go's net/http and a raw Unix-socket ping-pong in the same run.
//
// Runs as root inside a private mount namespace with tmpfs over /run and /tmp (bench/run.sh
// sets that up), so the helper can use its fixed socket path without touching the machine's.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <optional>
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

#include "measure.hpp"

#include "framing.hpp"
#include "load.hpp"
#include "ping_pong.hpp"
#include "processes.hpp"
#include "task_stats.hpp"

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
    auto child = spawn_listening(launch, socket, "nginx", prefix + "/error.log");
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
                         const std::string& core, const std::string& digest, const Captured& logs,
                         const Captured& ping, const Captured& missing) {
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
    launch.argv = {options.build + "/bin/gohttp-peer", "-socket", socket, "-logs", bodies[0].first,
                   "-ping", bodies[1].first, "-missing", bodies[2].first, "-core", core, "-sha256", digest};
    launch.output = dir + "/output.log";
    launch.death_signal = SIGKILL;
    return spawn_listening(launch, socket, "the Go peer", launch.output);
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

// ---------------------------------------------------------------------------------------------
// Load

struct Endpoint {
    std::string name;
    std::string request;
    int status;
    std::size_t body;
};

Expected<LoadResult> load_as(const Identity& who, const LoadPlan& plan, const std::function<void()>& tick = {}) {
    auto text = run_as(
        who,
        [&]() -> Expected<std::string> {
            auto result = run_load(plan);
            if (!result) {
                return tl::unexpected<std::string>(result.error());
            }
            return std::string(reinterpret_cast<const char*>(&*result), sizeof(LoadResult));
        },
        tick);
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

} // namespace

Expected<Measurements> measure(const Options& options) {
    auto fail = [](std::string message) { return tl::unexpected<std::string>(std::move(message)); };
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

    Measurements m;
    m.rounds = options.rounds;
    m.duration = options.duration;
    auto progress = [](const std::string& step) { std::cerr << "bench: " << step << "\n"; };

    // Start-up and shutdown.
    progress("service start-up and shutdown");
    auto lifecycle = measure_lifecycle(small, helper_output, 10);
    if (!lifecycle) {
        return fail(lifecycle.error());
    }
    m.startup_ms = lifecycle->startup_ms;
    m.shutdown_ms = lifecycle->shutdown_ms;

    // The helper that serves the rest of the run.
    auto helper = start_helper(small, helper_output);
    if (!helper) {
        return fail(helper.error());
    }
    if (!wait_connectable(HELPER_SOCKET, 10s, [&] { return !helper->wait(0ms); })) {
        return fail("the helper did not listen");
    }
    // The connection that found the socket listening is closed at once; once the helper has
    // seen it go, nothing is sent to it for the window.
    m.idle_window = options.idle_window;
    m.pool_wait = POOL_WAIT;
    progress("the fresh helper's wake-ups over " + std::to_string(options.idle_window.count()) + " idle seconds");
    std::this_thread::sleep_for(500ms);
    m.idle_fresh = idle_wakeups(helper->pid(), options.idle_window);
    const Endpoint logs_endpoint{"GET logs", http_get("/logs"), 200, 0};
    const Endpoint ping_endpoint{"GET ping", http_get("/ping?coreSha256=" + *digest), 200, 0};
    const Endpoint missing_endpoint{"404", http_get("/missing"), 404, 0};
    for (const Endpoint* e : {&logs_endpoint, &ping_endpoint, &missing_endpoint}) {
        if (auto warm = capture(HELPER_SOCKET, e->request); !warm) {
            return fail(warm.error());
        }
    }
    std::this_thread::sleep_for(300ms);
    m.helper_idle_rss = rss_kib(helper->pid()).value_or(0);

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
    // A peer is compared with the helper only once it answers every request as the helper does.
    auto mismatch = [&](const std::string& socket) -> std::optional<std::string> {
        for (const Endpoint* e : {&logs_endpoint, &ping_endpoint, &missing_endpoint}) {
            auto peer = capture(socket, e->request);
            auto own = capture(HELPER_SOCKET, e->request);
            if (!peer || !own || peer->body != own->body || peer->status != own->status) {
                return e->name;
            }
        }
        return std::nullopt;
    };
    progress("starting nginx, the Go peer and the raw ping-pong");
    const std::string nginx_socket = WORK + "/nginx.sock";
    auto nginx = start_nginx(options, options.build + "/nginx-peer", nginx_socket, logs, *ping, *missing);
    if (!nginx) {
        return fail(nginx.error());
    }
    if (auto endpoint = mismatch(nginx_socket)) {
        return fail("nginx does not answer " + *endpoint + " with the helper's body");
    }
    const std::string go_socket = WORK + "/gohttp.sock";
    auto go = start_go(options, options.build + "/gohttp-peer", go_socket, small.core, *digest, logs, *ping, *missing);
    if (!go) {
        return fail(go.error());
    }
    if (auto endpoint = mismatch(go_socket)) {
        return fail("the Go peer does not answer " + *endpoint + " with the helper's body");
    }
    std::this_thread::sleep_for(300ms);
    m.nginx_idle_rss = nginx_rss(*nginx);

    std::vector<Endpoint> endpoints{logs_endpoint, ping_endpoint, missing_endpoint};
    endpoints[0].body = logs.body.size();
    endpoints[1].body = ping->body.size();
    endpoints[2].body = missing->body.size();
    for (const Endpoint& e : endpoints) {
        m.endpoints.push_back(e.name);
    }
    m.logs_body = logs.body.size();
    m.ping_body = ping->body.size();
    m.missing_body = missing->body.size();
    std::vector<CannedReply> canned{{WORK + "/raw-logs.sock", logs.whole},
                                    {WORK + "/raw-ping.sock", ping->whole},
                                    {WORK + "/raw-missing.sock", missing->whole}};
    auto ping_pong = start_ping_pong(canned);
    if (!ping_pong) {
        return fail(ping_pong.error());
    }

    std::vector<pid_t> nginx_pids = children_of(nginx->pid());
    if (nginx_pids.size() != 1) {
        return fail("nginx does not run exactly one worker");
    }
    nginx_pids.push_back(nginx->pid());
    const std::array<std::vector<pid_t>, Measurements::TARGETS> server_pids{
        std::vector<pid_t>{helper->pid()}, nginx_pids, std::vector<pid_t>{go->pid()},
        std::vector<pid_t>{ping_pong->pid()}};

    // Requests: every cell measures the four targets one after the other, `rounds` times,
    // and keeps each target's best run, so a burst of noise from elsewhere hits all alike.
    m.connection_counts = {1, 8, 64};
    const auto& connection_counts = m.connection_counts;
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t e = 0; e < endpoints.size(); ++e) {
            for (std::size_t c = 0; c < connection_counts.size(); ++c) {
                progress("round " + std::to_string(round + 1) + ": " + endpoints[e].name + " at " +
                         std::to_string(connection_counts[c]) + " connections");
                const std::array<std::string, Measurements::TARGETS> sockets{HELPER_SOCKET, nginx_socket, go_socket,
                                                                             canned[e].socket_path};
                for (std::size_t t = 0; t < Measurements::TARGETS; ++t) {
                    LoadPlan plan;
                    plan.socket_path = sockets[t];
                    plan.request = endpoints[e].request;
                    plan.connections = connection_counts[c];
                    plan.duration = options.duration;
                    plan.expect_status = endpoints[e].status;
                    plan.expect_body = endpoints[e].body;
                    TaskWatch server(server_pids[t]);
                    auto result = load_as(OWNER, plan, [&server] { server.sample(); });
                    server.sample();
                    if (!result) {
                        return fail(result.error());
                    }
                    if (result->per_second > m.best[e][c][t].load.per_second) {
                        const auto spent = server.total();
                        const double replies = static_cast<double>(std::max<std::uint64_t>(result->all_replies, 1));
                        m.best[e][c][t] = {*result, static_cast<double>(spent.cpu_ns) / 1000.0 / replies,
                                           static_cast<double>(spent.switches) / replies};
                    }
                }
            }
        }
    }

    // The owner's latency under a flood of refused connections from another user.
    progress("owner latency with and without a flood of refused connections");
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
            m.flood_seconds += std::chrono::duration<double>(Clock::now() - flood_begin).count();
            m.flood_connections += flood->stop();
            if (!flooded) {
                return fail(flooded.error());
            }
            // The lower median of the rounds is kept for each, quiet and flooded alike.
            LoadResult& q = reconnect ? m.quiet_new : m.quiet_keep;
            LoadResult& f = reconnect ? m.flooded_new : m.flooded_keep;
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
    m.helper_rss_before_1000 = helper_rss->first;
    m.helper_rss_with_1000 = helper_rss->second;
    auto nginx_rss_1000 = rss_with_idle_connections(nginx_pids, nginx_socket, 1000, missing_endpoint.request);
    if (!nginx_rss_1000) {
        return fail(nginx_rss_1000.error());
    }
    m.nginx_worker_delta_1000 = nginx_rss_1000->second - nginx_rss_1000->first;
    m.nginx_total_1000 = nginx_rss_1000->second;

    progress("the loaded helper's wake-ups over " + std::to_string(options.idle_window.count()) +
             " idle seconds, after " + std::to_string(POOL_WAIT.count()) + " s for the pool's idle threads to end");
    nginx->signal(SIGQUIT);
    (void)nginx->wait(10s);
    go->signal(SIGTERM);
    (void)go->wait(10s);
    *ping_pong = Child();
    std::this_thread::sleep_for(POOL_WAIT);
    m.idle_after_load = idle_wakeups(helper->pid(), options.idle_window);

    if (auto stopped = stop_helper(*helper); !stopped) {
        return fail(stopped.error());
    }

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

    struct stat small_stat {}, large_stat {};
    ::stat(small.core.c_str(), &small_stat);
    ::stat(large.core.c_str(), &large_stat);
    m.small_core_mib = static_cast<double>(small_stat.st_size) / (1 << 20);
    m.large_core_mib = static_cast<double>(large_stat.st_size) / (1 << 20);
    m.small_start_ms = median(small_cycles->start_ms);
    m.large_start_ms = median(large_cycles->start_ms);
    auto stops = small_cycles->stop_ms;
    stops.insert(stops.end(), large_cycles->stop_ms.begin(), large_cycles->stop_ms.end());
    m.stop_ms = median(std::move(stops));
    m.small_hash_ms = *small_hash;
    m.large_hash_ms = *large_hash;
    m.small_spawn_ms = *small_spawn;
    m.large_spawn_ms = *large_spawn;
    return m;
}

} // namespace vantrel::bench
