#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace vantrel::bench {

// One load run: `connections` keep-alive HTTP/1.1 connections to a Unix socket, each sending
// `request` again as soon as the previous reply is complete, for `duration` after a `warmup`
// or until `max_requests` replies were measured, whichever comes first.
struct LoadPlan {
    std::string socket_path;
    std::string request;
    unsigned connections = 1;
    std::chrono::milliseconds warmup{300};
    std::chrono::milliseconds duration{2000};
    std::uint64_t max_requests = 5'000'000;
    // Every reply must carry this status and a body of this size, or the run fails.
    int expect_status = 200;
    std::size_t expect_body = 0;
    // A new connection for every request (the latency then includes connect and accept).
    bool reconnect_each = false;
};

struct LoadResult {
    std::uint64_t requests = 0; // measured replies
    double seconds = 0;
    double per_second = 0;
    double p50_us = 0;
    double p90_us = 0;
    double p99_us = 0;
    std::uint64_t reconnects = 0;  // connections the server closed and that were opened again
    std::uint64_t all_replies = 0; // every reply, the warm-up's included: what the server's work served
};

// Single-threaded (one epoll loop), so it needs one core of its own at most.
tl::expected<LoadResult, std::string> run_load(const LoadPlan& plan);

// Opens a blocking, close-on-exec connection; an error text when connect fails.
tl::expected<int, std::string> connect_unix(const std::string& path);

// Sends `request` on the connection `fd` and returns the whole reply.
tl::expected<std::string, std::string> exchange(int fd, const std::string& request);

// Sends `request` on a fresh connection and returns the whole reply.
tl::expected<std::string, std::string> fetch_once(const std::string& path, const std::string& request);

} // namespace vantrel::bench
