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
class Runtime {
public:
    // `worker_threads` 0 means one per available processor.
    static Result<std::unique_ptr<Runtime>> create(unsigned worker_threads = 0);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& workers() { return workers_; }
    boost::asio::io_context& main() { return main_; }
    BlockingPool& blocking() { return blocking_; }

    // Runs `task` on the main context, on the calling thread, until it completes.
    Status block_on(boost::asio::awaitable<Status> task);

    // Stops the worker threads and waits for the blocking threads to finish.
    void shutdown();

private:
    explicit Runtime(unsigned concurrency);

    boost::asio::io_context workers_;
    boost::asio::io_context main_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_workers_;
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
};

} // namespace vantrel
