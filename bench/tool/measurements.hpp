#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "load.hpp"

namespace vantrel::bench {

// Everything one bench run measured, as plain figures; the report derives its ratios and goals
// from these alone.
struct Measurements {
    // How the request cells were run.
    int rounds = 0;
    std::chrono::milliseconds duration{};

    // Requests: best[endpoint][connections][target], the targets being the helper, nginx and
    // the raw ping-pong, in that order.
    std::vector<std::string> endpoints;
    std::array<unsigned, 3> connection_counts{};
    LoadResult best[3][3][3] = {};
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

    // Memory, KiB.
    long helper_idle_rss = 0;
    long nginx_idle_rss = 0;
    long helper_rss_before_1000 = 0;
    long helper_rss_with_1000 = 0;
    long nginx_worker_delta_1000 = 0;
    long nginx_total_1000 = 0;
};

} // namespace vantrel::bench
