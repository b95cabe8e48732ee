// The reporting half of the helper's benchmark: one Markdown table of figures, ratios against
// nginx and the raw ping-pong, and the goals each ratio is held to.

#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

namespace vantrel::bench {

namespace {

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

} // namespace

std::string render_report(const Measurements& m) {
    Report report;
    auto& out = report.text;

    out << "## Requests over the Unix socket (keep-alive HTTP/1.1, best of " << m.rounds << " runs of "
        << fixed(static_cast<double>(m.duration.count()) / 1000, 1) << " s)\n\n";
    out << "| Load | Helper req/s | nginx req/s | Raw req/s | Helper/nginx | Helper/raw | Helper p50 / p90 / p99 µs "
           "| nginx p50 / p90 / p99 µs | Raw p50 / p90 / p99 µs |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t e = 0; e < m.endpoints.size(); ++e) {
        for (std::size_t c = 0; c < m.connection_counts.size(); ++c) {
            const auto& [h, n, r] = m.best[e][c];
            out << "| " << m.endpoints[e] << " × " << m.connection_counts[c] << " | " << grouped(h.per_second) << " | "
                << grouped(n.per_second) << " | " << grouped(r.per_second) << " | " << ratio(h.per_second, n.per_second)
                << " | " << ratio(h.per_second, r.per_second) << " | " << latency(h) << " | " << latency(n) << " | "
                << latency(r) << " |\n";
        }
    }
    out << "\nBodies: GET logs " << m.logs_body << " bytes (100 lines of 60), GET ping " << m.ping_body
        << " bytes, 404 " << m.missing_body << " bytes. Raw: a thread per connection that reads each request "
        << "and writes the helper's reply bytes back.\n\n";

    out << "## Refused-connection flood (owner GET logs, 1 connection; another user connects and hangs up)\n\n";
    out << "| Owner | p50 µs quiet | p50 µs flooded | Flooded/quiet | p99 µs quiet | p99 µs flooded |\n";
    out << "|---|---:|---:|---:|---:|---:|\n";
    out << "| keep-alive | " << fixed(m.quiet_keep.p50_us, 1) << " | " << fixed(m.flooded_keep.p50_us, 1) << " | "
        << ratio(m.flooded_keep.p50_us, m.quiet_keep.p50_us) << " | " << fixed(m.quiet_keep.p99_us, 1) << " | "
        << fixed(m.flooded_keep.p99_us, 1) << " |\n";
    out << "| new connection per request | " << fixed(m.quiet_new.p50_us, 1) << " | " << fixed(m.flooded_new.p50_us, 1)
        << " | " << ratio(m.flooded_new.p50_us, m.quiet_new.p50_us) << " | " << fixed(m.quiet_new.p99_us, 1) << " | "
        << fixed(m.flooded_new.p99_us, 1) << " |\n";
    out << "\nThe flood made " << grouped(static_cast<double>(m.flood_connections) / std::max(m.flood_seconds, 1e-9))
        << " refused connections/s.\n\n";

    const double small_mib = m.small_core_mib;
    const double large_mib = m.large_core_mib;
    const double small_start = m.small_start_ms;
    const double large_start = m.large_start_ms;
    const double stop = m.stop_ms;
    // The helper's own hashing rate: the extra time that the extra megabytes cost.
    const double helper_rate = (large_mib - small_mib) / ((large_start - small_start) / 1000);
    const double openssl_rate = large_mib / (m.large_hash_ms / 1000);
    const double small_bound = m.small_hash_ms + 2 * m.small_spawn_ms;
    const double large_bound = m.large_hash_ms + 2 * m.large_spawn_ms;

    out << "## Core and service (medians)\n\n";
    out << "| Measure | Helper | Reference | Helper/reference |\n";
    out << "|---|---:|---:|---:|\n";
    out << "| Core start, " << fixed(small_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + 2 × "
        << "posix_spawn = " << fixed(m.small_hash_ms, 2) << " + 2 × " << fixed(m.small_spawn_ms, 2) << ") | "
        << fixed(small_start, 2) << " | " << fixed(small_bound, 2) << " | " << ratio(small_start, small_bound) << " |\n";
    out << "| Core start, " << fixed(large_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + 2 × "
        << "posix_spawn = " << fixed(m.large_hash_ms, 2) << " + 2 × " << fixed(m.large_spawn_ms, 2) << ") | "
        << fixed(large_start, 2) << " | " << fixed(large_bound, 2) << " | " << ratio(large_start, large_bound) << " |\n";
    out << "| Core hashing, MiB/s (helper: the extra " << fixed(large_mib - small_mib, 0)
        << " MiB over the extra start time; reference: OpenSSL SHA-256, 4096-byte reads of the same file) | "
        << fixed(helper_rate, 0) << " | " << fixed(openssl_rate, 0) << " | " << ratio(helper_rate, openssl_rate)
        << " |\n";
    out << "| Core stop of a Core that obeys SIGTERM, ms (reference: the 20 ms poll) | " << fixed(stop, 2)
        << " | 20.00 | " << ratio(stop, 20) << " |\n";
    out << "| Service start-up to a connectable socket, ms | " << fixed(m.startup_ms, 2) << " | | |\n";
    out << "| Service shutdown, SIGTERM to exit, ms | " << fixed(m.shutdown_ms, 2) << " | | |\n";
    out << "| Idle RSS, KiB (reference: nginx master + worker) | " << m.helper_idle_rss << " | " << m.nginx_idle_rss
        << " | " << ratio(static_cast<double>(m.helper_idle_rss), static_cast<double>(m.nginx_idle_rss)) << " |\n";
    const double per_connection = static_cast<double>(m.helper_rss_with_1000 - m.helper_rss_before_1000) / 1000.0;
    out << "| RSS with 1,000 idle keep-alive connections, KiB (reference: nginx) | " << m.helper_rss_with_1000 << " | "
        << m.nginx_total_1000 << " | "
        << ratio(static_cast<double>(m.helper_rss_with_1000), static_cast<double>(m.nginx_total_1000))
        << " |\n";
    out << "| Per idle keep-alive connection, KiB (reference: nginx worker) | " << fixed(per_connection, 2) << " | "
        << fixed(static_cast<double>(m.nginx_worker_delta_1000) / 1000.0, 2) << " | |\n\n";

    // ----- The goals -----
    auto cell = [&](std::size_t e, std::size_t c) -> const LoadResult(&)[3] { return m.best[e][c]; };
    auto rps_goal = [&](std::size_t e, std::size_t c, double want) {
        const auto& [h, n, r] = cell(e, c);
        (void)r;
        report.goal(m.endpoints[e] + " × " + std::to_string(m.connection_counts[c]) + ": helper ≥ " + fixed(want, 1) +
                        "× nginx req/s",
                    ratio(h.per_second, n.per_second), h.per_second >= want * n.per_second);
    };
    rps_goal(0, 0, 1.0);
    rps_goal(0, 1, 1.0);
    rps_goal(1, 0, 0.7);
    rps_goal(1, 1, 0.7);
    for (std::size_t e = 0; e < m.endpoints.size(); ++e) {
        const auto& [h, n, r] = cell(e, 0);
        (void)n;
        report.goal(m.endpoints[e] + " × 1: helper p50 ≤ 1.3× raw ping-pong p50", ratio(h.p50_us, r.p50_us),
                    h.p50_us <= 1.3 * r.p50_us);
    }
    report.goal("Owner keep-alive p50 under the refused flood ≤ 1.5× without",
                ratio(m.flooded_keep.p50_us, m.quiet_keep.p50_us),
                m.flooded_keep.p50_us <= 1.5 * m.quiet_keep.p50_us);
    report.goal("Core hashing ≥ 0.9× OpenSSL", ratio(helper_rate, openssl_rate), helper_rate >= 0.9 * openssl_rate);
    report.goal("Core start 1 MiB ≤ hashing + 2 × spawn", fixed(small_start, 2) + " ≤ " + fixed(small_bound, 2) + " ms",
                small_start <= small_bound);
    report.goal("Core start 64 MiB ≤ hashing + 2 × spawn", fixed(large_start, 2) + " ≤ " + fixed(large_bound, 2) + " ms",
                large_start <= large_bound);
    report.goal("Stop of an obedient Core ≤ 30 ms", fixed(stop, 2) + " ms", stop <= 30);
    report.goal("Idle RSS ≤ 0.35× nginx master + worker",
                ratio(static_cast<double>(m.helper_idle_rss), static_cast<double>(m.nginx_idle_rss)),
                static_cast<double>(m.helper_idle_rss) <= 0.35 * static_cast<double>(m.nginx_idle_rss));
    report.goal("≤ 16 KiB per idle keep-alive connection", fixed(per_connection, 2) + " KiB", per_connection <= 16);

    out << "## Goals\n\n| Goal | Measured | Met |\n|---|---:|:---:|\n";
    for (const Goal& g : report.goals) {
        out << "| " << g.what << " | " << g.measured << " | " << (g.met ? "yes" : "**no**") << " |\n";
    }

    std::ostringstream header;
    double load[3] = {};
    (void)::getloadavg(load, 3);
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    header << "# Helper benchmark\n\n" << when << ", " << std::thread::hardware_concurrency()
           << " processors, load average before the table " << fixed(load[0], 2) << " / " << fixed(load[1], 2) << " / "
           << fixed(load[2], 2) << ". Helper: Release build; nginx: one worker process, access log off.\n\n";
    return header.str() + out.str();
}

} // namespace vantrel::bench
