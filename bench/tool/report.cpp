// The reporting half of the helper's benchmark: Markdown tables of figures, ratios against
// nginx, Go's net/http and the raw ping-pong, and the goals each ratio is held to.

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

// snprintf cuts the text to 63 characters instead of overrunning the buffer. fixed(1.5, 2) gives
// "1.50".
std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// 12345.6 -> "12,346"
std::string grouped(double value) {
    // Rounding comes before grouping, so a carry is settled first: 999.6 becomes 1000 and then
    // "1,000".
    auto whole = static_cast<long long>(std::llround(value));
    std::string digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for "12346", i = 2 leaves
        // 3 digits, giving "12,346". The test i > 0 keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// The test on b keeps a figure that stayed 0, such as a cell that was not run, from being divided
// by; it prints "n/a". 150 against 100 gives "1.50×".
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) + "×" : "n/a"; }

// The measured text is rounded for reading, while met is decided by the caller from the full
// figures. A helper at 9,999 against 10,000 thus shows "1.00×" and still misses a goal of 1.0×.
struct Goal {
    std::string what;
    std::string measured;
    bool met;
};

// Collects the text and the verdicts side by side: tables write to the stream, the goal functions
// add to the list, and goals_table turns the list into the last table.
struct Report {
    std::ostringstream text;
    std::vector<Goal> goals;

    void goal(std::string what, std::string measured, bool met) {
        goals.push_back({std::move(what), std::move(measured), met});
    }
};

// The order p50 / p90 / p99 is the one announced in the heading of latency_table; change both
// together.
std::string latency(const LoadResult& r) {
    return fixed(r.p50_us, 1) + " / " + fixed(r.p90_us, 1) + " / " + fixed(r.p99_us, 1);
}

using M = Measurements;

// Tables and goals take the name of a load from here, so a goal can be found again in the tables.
// Both indices must be within their lists, as nothing checks them.
std::string load_name(const M& m, std::size_t e, std::size_t c) {
    return m.endpoints[e] + " × " + std::to_string(m.connection_counts[c]);
}

// The rows follow the endpoints list, but best has room for three endpoints, so the list must not
// grow past that without the array growing too.
void requests_table(const M& m, std::ostream& out) {
    out << "## Requests over the Unix socket (keep-alive HTTP/1.1, best of " << m.rounds << " runs of "
        << fixed(static_cast<double>(m.duration.count()) / 1000, 1) << " s)\n\n";
    out << "| Load | Helper req/s | nginx req/s | Go req/s | Raw req/s | Helper/nginx | Helper/Go | Helper/raw |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t e = 0; e < m.endpoints.size(); ++e) {
        for (std::size_t c = 0; c < m.connection_counts.size(); ++c) {
            const auto& cell = m.best[e][c];
            // The helper is the numerator of all three ratios, so a value above 1 means that it
            // served more requests than the peer.
            const double h = cell[M::HELPER].load.per_second;
            out << "| " << load_name(m, e, c) << " | " << grouped(h) << " | " << grouped(cell[M::NGINX].load.per_second)
                << " | " << grouped(cell[M::GO].load.per_second) << " | " << grouped(cell[M::RAW].load.per_second)
                << " | " << ratio(h, cell[M::NGINX].load.per_second) << " | " << ratio(h, cell[M::GO].load.per_second)
                << " | " << ratio(h, cell[M::RAW].load.per_second) << " |\n";
        }
    }
    out << "\nBodies: GET logs " << m.logs_body << " bytes (100 lines of 60), GET ping " << m.ping_body
        << " bytes, 404 " << m.missing_body << " bytes. Raw: a thread per connection that reads each request "
        << "and writes the helper's reply bytes back. Go: net/http with its defaults (GOMAXPROCS = all "
        << "processors); its GET ping reads /proc/self/exe twice and opens and closes the Core file in the "
        << "handler, as the helper's ping does on its pool.\n\n";
}

// Ends right after its last row; the newline that separates it from the next heading comes from
// cost_table, which has to follow it.
void latency_table(const M& m, std::ostream& out) {
    out << "### Latency, µs (p50 / p90 / p99, of the same runs)\n\n";
    out << "| Load | Helper | nginx | Go | Raw |\n|---|---:|---:|---:|---:|\n";
    for (std::size_t e = 0; e < m.endpoints.size(); ++e) {
        for (std::size_t c = 0; c < m.connection_counts.size(); ++c) {
            const auto& cell = m.best[e][c];
            out << "| " << load_name(m, e, c) << " | " << latency(cell[M::HELPER].load) << " | "
                << latency(cell[M::NGINX].load) << " | " << latency(cell[M::GO].load) << " | "
                << latency(cell[M::RAW].load) << " |\n";
        }
    }
}

// Covers the same runs as the two tables before it: best keeps a whole Cell per target, so speed,
// latency and cost in a row belong to one run and not to separate best values.
void cost_table(const M& m, std::ostream& out) {
    out << "\n### Server cost per request (of the same runs)\n\n";
    out << "| Load | Helper CPU µs | nginx CPU µs | Go CPU µs | Raw CPU µs | Helper/nginx CPU | Helper switches "
           "| nginx switches | Go switches | Raw switches |\n";
    out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t e = 0; e < m.endpoints.size(); ++e) {
        for (std::size_t c = 0; c < m.connection_counts.size(); ++c) {
            const auto& cell = m.best[e][c];
            out << "| " << load_name(m, e, c);
            // Both loops over the targets print in index order, so the headings must stay in the
            // order of the constants: helper, nginx, Go, raw.
            for (std::size_t t = 0; t < M::TARGETS; ++t) {
                out << " | " << fixed(cell[t].cpu_us, 2);
            }
            // Here a lower ratio is better, unlike in the requests table: 12 µs against nginx's 10
            // µs shows "1.20×", the limit that request_goals allows for GET logs on 8 connections.
            out << " | " << ratio(cell[M::HELPER].cpu_us, cell[M::NGINX].cpu_us);
            for (std::size_t t = 0; t < M::TARGETS; ++t) {
                out << " | " << fixed(cell[t].switches, 2);
            }
            out << " |\n";
        }
    }
    out << "\nCPU: time on a processor (the kernel's schedstat run time) of every thread of the server, "
        << "over the whole load run, divided by every reply it sent in that run (the warm-up's included). "
        << "Switches: voluntary + involuntary context switches of those threads, likewise per reply. "
        << "nginx counts master and worker; the helper, Go and raw their one process. Threads are read "
        << "every 100 ms, so one that ends counts with its last reading.\n\n";
}

// The ratio is taken from the medians; the p99 figures stand beside it without one. Above 1 means
// that the flood slowed the owner down.
void flood_table(const M& m, std::ostream& out) {
    out << "## Refused-connection flood (owner GET logs, 1 connection; another user connects and hangs up)\n\n";
    out << "| Owner | p50 µs quiet | p50 µs flooded | Flooded/quiet | p99 µs quiet | p99 µs flooded |\n";
    out << "|---|---:|---:|---:|---:|---:|\n";
    out << "| keep-alive | " << fixed(m.quiet_keep.p50_us, 1) << " | " << fixed(m.flooded_keep.p50_us, 1) << " | "
        << ratio(m.flooded_keep.p50_us, m.quiet_keep.p50_us) << " | " << fixed(m.quiet_keep.p99_us, 1) << " | "
        << fixed(m.flooded_keep.p99_us, 1) << " |\n";
    out << "| new connection per request | " << fixed(m.quiet_new.p50_us, 1) << " | " << fixed(m.flooded_new.p50_us, 1)
        << " | " << ratio(m.flooded_new.p50_us, m.quiet_new.p50_us) << " | " << fixed(m.quiet_new.p99_us, 1) << " | "
        << fixed(m.flooded_new.p99_us, 1) << " |\n";
    // The lower bound on the seconds avoids a division by zero: with no flood at all, 0 / 1e-9
    // prints 0.
    out << "\nThe flood made " << grouped(static_cast<double>(m.flood_connections) / std::max(m.flood_seconds, 1e-9))
        << " refused connections/s.\n\n";
}

// The Core figures the table and the goals both derive.
struct CoreRates {
    // Subtracting the small start from the large one cancels what both have in common, such as
    // starting the process. With Cores of 1 and 64 MiB that start in 5 and 131 ms, 63 MiB over
    // 0.126 s gives 500 MiB/s. The result means something only if the large start took longer than
    // the small one.
    explicit CoreRates(const M& m)
        // The helper's own hashing rate: the extra time that the extra megabytes cost.
        : helper_rate((m.large_core_mib - m.small_core_mib) / ((m.large_start_ms - m.small_start_ms) / 1000)),
          openssl_rate(m.large_core_mib / (m.large_hash_ms / 1000)),
          small_bound(m.small_hash_ms + 2 * m.small_spawn_ms),
          large_bound(m.large_hash_ms + 2 * m.large_spawn_ms),
          per_connection(static_cast<double>(m.helper_rss_with_1000 - m.helper_rss_before_1000) / 1000.0) {}

    // Both rates are in MiB per second; the ms figures are divided by 1000 on the way. OpenSSL's
    // comes from the large file alone.
    double helper_rate;
    double openssl_rate;
    // Both bounds are in ms: one hash of the file plus two bare spawns. A hash of 2.5 and a spawn
    // of 0.8 give 2.5 + 2 × 0.8 = 4.1 ms.
    double small_bound;
    double large_bound;
    // KiB of growth per connection. The divisor is the fixed 1,000 connections of that
    // measurement, so growth of 8,000 KiB gives 8.
    double per_connection;
};

// The label spells out the sum behind the reference, and the ratio uses the same bound that
// service_goals tests, so a ratio above 1 here is a missed goal there.
void core_start_rows(const M& m, const CoreRates& r, std::ostream& out) {
    out << "| Core start, " << fixed(m.small_core_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + "
        << "2 × posix_spawn = " << fixed(m.small_hash_ms, 2) << " + 2 × " << fixed(m.small_spawn_ms, 2) << ") | "
        << fixed(m.small_start_ms, 2) << " | " << fixed(r.small_bound, 2) << " | "
        << ratio(m.small_start_ms, r.small_bound) << " |\n";
    out << "| Core start, " << fixed(m.large_core_mib, 0) << " MiB: request to reply, ms (reference: OpenSSL hash + "
        << "2 × posix_spawn = " << fixed(m.large_hash_ms, 2) << " + 2 × " << fixed(m.large_spawn_ms, 2) << ") | "
        << fixed(m.large_start_ms, 2) << " | " << fixed(r.large_bound, 2) << " | "
        << ratio(m.large_start_ms, r.large_bound) << " |\n";
    out << "| Core hashing, MiB/s (helper: the extra " << fixed(m.large_core_mib - m.small_core_mib, 0)
        << " MiB over the extra start time; reference: OpenSSL SHA-256, 4096-byte reads of the same file) | "
        << fixed(r.helper_rate, 0) << " | " << fixed(r.openssl_rate, 0) << " | " << ratio(r.helper_rate, r.openssl_rate)
        << " |\n";
    // The 20 ms reference stands both in the printed cell and in the ratio; the two must change
    // together.
    out << "| Core stop of a Core that obeys SIGTERM, ms (reference: the 20 ms poll) | " << fixed(m.stop_ms, 2)
        << " | 20.00 | " << ratio(m.stop_ms, 20) << " |\n";
}

// Takes the rates from the caller instead of deriving them, so that this table and service_goals
// work from one set of figures.
void core_table(const M& m, const CoreRates& r, std::ostream& out) {
    out << "## Core and service (medians)\n\n";
    out << "| Measure | Helper | Reference | Helper/reference |\n";
    out << "|---|---:|---:|---:|\n";
    core_start_rows(m, r, out);
    // Start-up and shutdown have no reference to compare with, so their last two cells stay blank
    // to keep the row at four columns.
    out << "| Service start-up to a connectable socket, ms | " << fixed(m.startup_ms, 2) << " | | |\n";
    out << "| Service shutdown, SIGTERM to exit, ms | " << fixed(m.shutdown_ms, 2) << " | | |\n";
    // The memory figures are whole KiB; the casts fit them to ratio(), which divides as double, so
    // 3000 against 4000 gives "0.75×" and not 0.
    out << "| Idle RSS, KiB (reference: nginx master + worker) | " << m.helper_idle_rss << " | " << m.nginx_idle_rss
        << " | " << ratio(static_cast<double>(m.helper_idle_rss), static_cast<double>(m.nginx_idle_rss)) << " |\n";
    out << "| RSS with 1,000 idle keep-alive connections, KiB (reference: nginx) | " << m.helper_rss_with_1000 << " | "
        << m.nginx_total_1000 << " | "
        << ratio(static_cast<double>(m.helper_rss_with_1000), static_cast<double>(m.nginx_total_1000)) << " |\n";
    out << "| Per idle keep-alive connection, KiB (reference: nginx worker) | " << fixed(r.per_connection, 2) << " | "
        << fixed(static_cast<double>(m.nginx_worker_delta_1000) / 1000.0, 2) << " | |\n\n";
}

// Adds up the switches of all thread names. An empty list gives 0, the same as threads that slept
// throughout; idle_list tells the two apart with its "no threads read".
std::uint64_t idle_total(const std::vector<TaskWatch::Named>& threads) {
    std::uint64_t sum = 0;
    for (const auto& t : threads) {
        sum += t.switches;
    }
    return sum;
}

// "`name` ×threads: switches (each + each)", per thread name.
std::string idle_list(const std::vector<TaskWatch::Named>& threads) {
    std::string text;
    for (const auto& t : threads) {
        text += (text.empty() ? "" : ", ") + std::string("`") + t.name + "`" +
                (t.threads > 1 ? " ×" + std::to_string(t.threads) : std::string()) + ": " + std::to_string(t.switches);
        // The split per thread appears only if there are several threads and something to split.
        // Three threads named io with 2, 3 and 0 switches read "`io` ×3: 5 (2 + 3 + 0)"; with none
        // at all the text stops at "`io` ×3: 0".
        if (t.threads > 1 && t.switches > 0) {
            std::string each;
            for (std::uint64_t n : t.each) {
                each += (each.empty() ? "" : " + ") + std::to_string(n);
            }
            text += " (" + each + ")";
        }
    }
    return text.empty() ? std::string("no threads read") : text;
}

// The two rows answer different questions: whether the helper sleeps when untouched, and whether
// it goes back to sleep after work. The second needs the pause named in its label, since pool
// threads that are still ending would count as wake-ups.
void idle_table(const M& m, std::ostream& out) {
    out << "## Idle helper (context switches of every thread over " << m.idle_window.count() << " s, nothing sent)\n\n";
    out << "| When | Wake-ups | Per thread name (threads: switches) |\n|---|---:|---|\n";
    out << "| Fresh start, no request yet (from 0.5 s after the socket first accepted) | " << idle_total(m.idle_fresh)
        << " | " << idle_list(m.idle_fresh) << " |\n";
    out << "| After the load, " << m.pool_wait.count() << " s after the last connection closed (the blocking pool "
        << "ends a thread idle for 10 s) | " << idle_total(m.idle_after_load) << " | " << idle_list(m.idle_after_load)
        << " |\n\n";
}

// The indices are fixed, so this needs all three endpoints and all three connection counts filled
// in, in that order; a reordered list would test other loads under correct-looking names.
void request_goals(const M& m, Report& report) {
    // The verdict multiplies the peer's rate by the wanted factor instead of comparing the printed
    // ratio, so rounding has no part in it. With want 0.5 and a peer at 40,000 req/s, 20,000 is
    // just enough.
    auto rps_goal = [&](std::size_t e, std::size_t c, std::size_t peer, const std::string& peer_name, double want) {
        const double h = m.best[e][c][M::HELPER].load.per_second;
        const double p = m.best[e][c][peer].load.per_second;
        report.goal(load_name(m, e, c) + ": helper ≥ " + fixed(want, 1) + "× " + peer_name + " req/s", ratio(h, p),
                    h >= want * p);
    };
    // Endpoints in the order measure() fills them: GET logs, GET ping, 404; connections 1, 8, 64.
    rps_goal(0, 0, M::NGINX, "nginx", 1.0);
    rps_goal(0, 1, M::NGINX, "nginx", 1.0);
    rps_goal(2, 0, M::NGINX, "nginx", 1.0);
    rps_goal(2, 1, M::NGINX, "nginx", 1.0);
    // GET ping is held to Go's full rate because Go's handler does the same /proc and Core file
    // work; against nginx, half the rate is enough.
    rps_goal(1, 1, M::GO, "Go net/http", 1.0);
    rps_goal(1, 1, M::NGINX, "nginx", 0.5);
    // Less CPU is better, so the comparison is turned round from the one in rps_goal: the helper
    // may spend up to 1.2 times nginx's time.
    const double h = m.best[0][1][M::HELPER].cpu_us;
    const double n = m.best[0][1][M::NGINX].cpu_us;
    report.goal(load_name(m, 0, 1) + ": helper CPU per request ≤ 1.2× nginx's", ratio(h, n), h <= 1.2 * n);
}

// Unlike the goals against peers, several of these are fixed limits, so they depend on the machine
// the bench runs on. The wording holds each limit as text beside the condition, and an edit to one
// needs the other.
void service_goals(const M& m, const CoreRates& r, Report& report) {
    const std::string window = std::to_string(m.idle_window.count());
    report.goal("0 wake-ups of any helper thread over " + window + " idle seconds, fresh start",
                std::to_string(idle_total(m.idle_fresh)), idle_total(m.idle_fresh) == 0);
    report.goal("0 wake-ups of any helper thread over " + window + " idle seconds, after the load",
                std::to_string(idle_total(m.idle_after_load)), idle_total(m.idle_after_load) == 0);
    // 3.8 × 1024 = 3891.2, rounded down to whole KiB.
    report.goal("Idle RSS ≤ 3891 KiB (3.8 MB)", std::to_string(m.helper_idle_rss) + " KiB", m.helper_idle_rss <= 3891);
    // Only the keep-alive median is held to a limit; the figures for a new connection per request
    // are reported in flood_table without a goal.
    report.goal("Owner keep-alive p50 under the refused flood ≤ 1.5× without",
                ratio(m.flooded_keep.p50_us, m.quiet_keep.p50_us), m.flooded_keep.p50_us <= 1.5 * m.quiet_keep.p50_us);
    // Higher is better here: 450 MiB/s against OpenSSL's 500 gives "0.90×" and just meets the
    // goal.
    report.goal("Core hashing ≥ 0.9× OpenSSL", ratio(r.helper_rate, r.openssl_rate),
                r.helper_rate >= 0.9 * r.openssl_rate);
    // The sizes 1 MiB and 64 MiB are plain text in these two goals, whereas core_start_rows prints
    // the measured file sizes; other Core files need new wording here.
    report.goal("Core start 1 MiB ≤ hashing + 2 × spawn",
                fixed(m.small_start_ms, 2) + " ≤ " + fixed(r.small_bound, 2) + " ms",
                m.small_start_ms <= r.small_bound);
    report.goal("Core start 64 MiB ≤ hashing + 2 × spawn",
                fixed(m.large_start_ms, 2) + " ≤ " + fixed(r.large_bound, 2) + " ms",
                m.large_start_ms <= r.large_bound);
    report.goal("Stop of an obedient Core ≤ 30 ms", fixed(m.stop_ms, 2) + " ms", m.stop_ms <= 30);
    report.goal("≤ 16 KiB per idle keep-alive connection", fixed(r.per_connection, 2) + " KiB", r.per_connection <= 16);
}

// The rows keep the order in which the goals were added, so the list must be complete by now; a
// goal added later would not be printed.
void goals_table(const Report& report, std::ostream& out) {
    out << "## Goals\n\n| Goal | Measured | Met |\n|---|---:|:---:|\n";
    for (const Goal& g : report.goals) {
        out << "| " << g.what << " | " << g.measured << " | " << (g.met ? "yes" : "**no**") << " |\n";
    }
}

// The title line: when, on how many processors under what load, and what was measured.
std::string header() {
    std::ostringstream out;
    // Zeroed first, so that a failed getloadavg prints 0.00 instead of leftover memory. The call
    // happens while the report is rendered, after the measurements were taken.
    double load[3] = {};
    (void)::getloadavg(load, 3);
    std::time_t now = std::time(nullptr);
    char when[64];
    // The format writes "UTC" as plain text, which is right because gmtime gives the time in UTC;
    // local time would need another label.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    out << "# Helper benchmark\n\n"
        << when << ", " << std::thread::hardware_concurrency() << " processors, load average before the table "
        << fixed(load[0], 2) << " / " << fixed(load[1], 2) << " / " << fixed(load[2], 2)
        << ". Helper: Release build; nginx: one worker process, access log off; Go: "
        << "net/http of " << BENCH_GO_VERSION << ".\n\n";
    return out.str();
}

} // namespace

void spins_table(const M& m, std::ostream& out) {
    // Without a spin comparison the whole section is left out, heading included.
    if (m.spins.empty()) {
        return;
    }
    out << "## The worker's hop spin on its own (the helper as shipped beside a build without it; medians of "
        << m.spin_rounds << " runs each, the builds taking turns)\n\n";
    out << "| Load | Build | req/s | p50 µs | p99 µs | CPU µs per request | Switches per request | req/s vs shipped "
           "| CPU vs shipped |\n";
    out << "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t l = 0; l < m.spins.size(); ++l) {
        // Variant 0 is the base of both ratios, so its own row shows "1.00×" where it has figures.
        // SPIN_VARIANT_NAMES has to keep the shipped build first.
        const auto& shipped = m.spins[l][0];
        for (std::size_t v = 0; v < M::SPIN_VARIANTS; ++v) {
            const auto& f = m.spins[l][v];
            // The load names are looked up by the index of the figures, so spin_loads needs an
            // entry for each element of spins.
            out << "| " << m.spin_loads[l] << " | " << M::SPIN_VARIANT_NAMES[v] << " | " << grouped(f.per_second)
                << " | " << fixed(f.p50_us, 1) << " | " << fixed(f.p99_us, 1) << " | " << fixed(f.cpu_us, 2) << " | "
                << fixed(f.switches, 2) << " | " << ratio(f.per_second, shipped.per_second) << " | "
                << ratio(f.cpu_us, shipped.cpu_us) << " |\n";
        }
    }
    out << "\nEach build is started afresh for its turn and serves the loads one after the other; CPU and "
        << "switches are counted as in the request tables.\n\n";
}

// The order of the calls is the order of the sections. Both goal functions write no text
// themselves and must run before goals_table, which prints what they gathered.
std::string render_report(const Measurements& m) {
    Report report;
    // An empty endpoints list marks such a run. It has to return before CoreRates and the goals,
    // which would otherwise divide zeros and index names that do not exist.
    if (m.endpoints.empty()) {
        // A run of the spin comparison alone.
        spins_table(m, report.text);
        return header() + report.text.str();
    }
    const CoreRates rates(m);
    requests_table(m, report.text);
    latency_table(m, report.text);
    cost_table(m, report.text);
    flood_table(m, report.text);
    core_table(m, rates, report.text);
    idle_table(m, report.text);
    spins_table(m, report.text);
    request_goals(m, report);
    service_goals(m, rates, report);
    goals_table(report, report.text);
    // The header is put in front only at the end, so its date and load average are those of the
    // finished run.
    return header() + report.text.str();
}

} // namespace vantrel::bench
