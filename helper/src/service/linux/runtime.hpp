#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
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
//
// Everything of a context that the system can refuse (its reactor's epoll, wake-up and timer
// descriptors, the services its I/O objects use) is made in `create`, so running out of
// descriptors there is a start-up error, and never an exception later when a connection or
// timer first needs it.
class Runtime {
public:
    // `worker_threads` 0 means one per available processor. Blocks shutdown_signal_set() for the
    // whole process first: every thread that the helper starts inherits the mask.
    //
    // One worker is the default: a request costs the helper only microseconds, so a second
    // worker mostly sleeps and is woken again, and the wake-ups cost more processor time than
    // the requests it would take over (at 8 clients, about 14 instead of 20 µs per request).
    static Result<std::unique_ptr<Runtime>> create(unsigned worker_threads = 1);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The worker context for the next connection, taken in turn; called on the main thread.
    boost::asio::io_context& next_worker();
    boost::asio::io_context& main() { return *main_; }
    BlockingPool& blocking() { return blocking_; }

    // Runs `task` on the main context, on the calling thread, until it completes. An exception
    // that escapes the task becomes its error; one that escapes another handler is logged.
    Status block_on(boost::asio::awaitable<Status> task);

    // Stops the worker threads and waits for the blocking threads to finish.
    void shutdown();

private:
    Runtime() = default;

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Declared before the workers, so it outlives them: a connection's task that the drain gave
    // up on is destroyed with its worker and may still own objects of the main context.
    std::unique_ptr<boost::asio::io_context> main_;
    std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
    std::vector<WorkGuard> keep_workers_;
    std::size_t next_worker_ = 0;
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
};

// SIGTERM and SIGINT. The service reads them from a descriptor (see run_service); blocked in
// every thread, their default action can never end the process once it listens for them.
sigset_t shutdown_signal_set();

} // namespace vantrel
