#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "load.hpp"
#include "task_stats.hpp"

namespace vantrel::bench {

// Everything one bench run measured, as plain figures; the report derives its ratios and goals
// from these alone.
struct Measurements {
    // How the request cells were run.
    int rounds = 0;
    std::chrono::milliseconds duration{};

    // One server's run of one load: what the load tool saw, and what the server spent per
    // reply (over all its threads and processes, the warm-up's replies included).
    struct Cell {
        LoadResult load{};
        double cpu_us = 0;   // time on a CPU per reply, µs
        double switches = 0; // voluntary + involuntary context switches per reply
    };
    // Requests: best[endpoint][connections][target], the targets in TARGETS order; each keeps
    // its run with the most requests per second.
    static constexpr std::size_t HELPER = 0, NGINX = 1, GO = 2, RAW = 3, TARGETS = 4;
    std::vector<std::string> endpoints;
    std::array<unsigned, 3> connection_counts{};
    Cell best[3][3][TARGETS] = {};
    std::size_t logs_body = 0;
    std::size_t ping_body = 0;
    std::size_t missing_body = 0;

    // The owner's latency with and without a flood of refused connections from another user.
    LoadResult quiet_keep{};
    LoadResult flooded_keep{};
    LoadResult quiet_new{};
    LoadResult flooded_new{};
    long flood_connections = 0;
    double flood_seconds = 0;

    // Core start and stop (medians, ms) beside the two Core files' sizes, the OpenSSL hashing
    // and the bare posix_spawn of the same files.
    double small_core_mib = 0;
    double large_core_mib = 0;
    double small_start_ms = 0;
    double large_start_ms = 0;
    double stop_ms = 0;
    double small_hash_ms = 0;
    double large_hash_ms = 0;
    double small_spawn_ms = 0;
    double large_spawn_ms = 0;

    // The service's own life (medians, ms).
    double startup_ms = 0;
    double shutdown_ms = 0;

    // The helper's context switches per thread name over an idle window: from a fresh start
    // with no request, and after the load once the blocking pool's idle threads could end.
    std::chrono::seconds idle_window{};
    std::chrono::seconds pool_wait{};
    std::vector<TaskWatch::Named> idle_fresh;
    std::vector<TaskWatch::Named> idle_after_load;

    // The helper as it ships beside a build of it without the worker's hop spin (and the hop
    // counter it reads): the same loads, the builds taking turns round by round, each figure the
    // median of its runs.
    static constexpr std::size_t SPIN_VARIANTS = 2;
    static constexpr std::array<const char*, SPIN_VARIANTS> SPIN_VARIANT_NAMES{"as shipped (with the hop spin)",
                                                                               "without the hop spin"};
    struct SpinFigures {
        double per_second = 0;
        double p50_us = 0;
        double p99_us = 0;
        double cpu_us = 0;
        double switches = 0;
    };
    int spin_rounds = 0;
    std::vector<std::string> spin_loads;
    std::vector<std::array<SpinFigures, SPIN_VARIANTS>> spins; // [load][variant]

    // Memory, KiB.
    long helper_idle_rss = 0;
    long nginx_idle_rss = 0;
    long helper_rss_before_1000 = 0;
    long helper_rss_with_1000 = 0;
    long nginx_worker_delta_1000 = 0;
    long nginx_total_1000 = 0;
};

} // namespace vantrel::bench
