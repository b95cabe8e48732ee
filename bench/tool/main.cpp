// The helper's benchmark: measures the Release helper beside nginx (one worker), Go's net/http
// and a raw Unix-socket ping-pong in the same run, and prints one table with figures and ratios.
//
// Runs as root inside a private mount namespace with tmpfs over /run and /tmp (bench/run.sh
// sets that up), so the helper can use its fixed socket path without touching the machine's.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "framing.hpp"
#include "load.hpp"
#include "measure.hpp"
#include "report.hpp"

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
    std::string out;
    if (argc % 2 == 0) {
        std::cerr << "bench: option " << argv[argc - 1] << " has no value\n";
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        try {
            if (name == "--build") {
                options.build = value;
            } else if (name == "--source") {
                options.source = value;
            } else if (name == "--out") {
                out = value;
            } else if (name == "--seconds") {
                options.duration = std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000));
            } else if (name == "--rounds") {
                options.rounds = std::max(1, std::stoi(value));
            } else if (name == "--spin-rounds") {
                options.spin_rounds = std::max(0, std::stoi(value));
            } else if (name == "--only") {
                if (value != "spins") {
                    std::cerr << "bench: --only takes spins, not " << value << "\n";
                    return 2;
                }
                options.only_spins = true;
            } else if (name == "--idle-seconds") {
                options.idle_window = std::chrono::seconds(std::max(1, std::stoi(value)));
            } else {
                std::cerr << "bench: unknown option " << name << "\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "bench: " << name << " takes a number, not " << value << "\n";
            return 2;
        }
    }
    if (options.build.empty() || options.source.empty() || out.empty()) {
        std::cerr << "usage: vantrel-bench --build DIR --source DIR --out FILE [--seconds S] [--rounds N] "
                     "[--idle-seconds S] [--spin-rounds N] [--only spins]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    auto measured = vantrel::bench::measure(options);
    if (!measured) {
        std::cerr << "bench: " << measured.error() << "\n";
        return 1;
    }
    const std::string table = vantrel::bench::render_report(*measured);
    std::cout << table;
    std::ofstream(out) << table;
    std::cerr << "bench: table written to " << out << "\n";
    return 0;
}
