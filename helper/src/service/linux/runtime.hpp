#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "service/linux/blocking_pool.hpp"

namespace vantrel {

// The service's asynchronous runtime: worker threads that serve connections, a context that
// the main thread drives (signals, accepting, shutdown), and a pool for blocking work.
//
// Each worker thread runs a context of its own, and each connection lives on one of them: a
// connection's completions then never hand over between threads, nor do the threads contend
// for one reactor's locks, which a single context shared by every worker made them do on
// every request.
class Runtime {
public:
    // `worker_threads` 0 means one per available processor.
    static Result<std::unique_ptr<Runtime>> create(unsigned worker_threads = 0);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The worker context for the next connection, taken in turn; called on the main thread.
    boost::asio::io_context& next_worker();
    boost::asio::io_context& main() { return main_; }
    BlockingPool& blocking() { return blocking_; }

    // Runs `task` on the main context, on the calling thread, until it completes.
    Status block_on(boost::asio::awaitable<Status> task);

    // Stops the worker threads and waits for the blocking threads to finish.
    void shutdown();

private:
    explicit Runtime(unsigned concurrency);

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
    std::vector<WorkGuard> keep_workers_;
    std::size_t next_worker_ = 0;
    boost::asio::io_context main_{1};
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
};

} // namespace vantrel
