#include "service/linux/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <optional>

#include "base/system.hpp"
#include "service/linux/reactor_check.hpp"
#include "service/linux/run_blocking.hpp"
#include "service/linux/spin_wait.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

namespace asio = boost::asio;

namespace {

// Runs handlers until the context stops. While a hop to the blocking pool is out, the worker
// polls for its result for a short while instead of sleeping in the reactor (see
// WORKER_HOP_SPIN). With no hop out, it sleeps at once, so an idle worker never spins.
void serve_handlers(asio::io_context& context) {
    while (!context.stopped()) {
        std::size_t ran = 0;
        if (VANTREL_WORKER_HOP_SPIN && detail::hops_awaited > 0) {
            (void)spin_for(WORKER_HOP_SPIN, [&context, &ran] {
                ran = context.poll();
                return ran > 0 || detail::hops_awaited == 0 || context.stopped();
            });
        }
        if (ran > 0) {
            continue;
        }
        context.run_one();
    }
}

// A context's thread runs it until the runtime stops it; a handler that throws is logged and
// the context goes on.
void run_context(asio::io_context& context) {
    while (!context.stopped()) {
        logging_exceptions("on a worker thread", [&context] { serve_handlers(context); });
    }
}

ErrorChain runtime_error(const std::string& cause) { return ErrorChain("create helper runtime", {cause}); }

} // namespace

sigset_t shutdown_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

asio::io_context& Runtime::next_worker() {
    asio::io_context& worker = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    return worker;
}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned worker_threads) {
    if (worker_threads == 0) {
        worker_threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // Before any thread exists, so that each inherits the mask.
    const sigset_t signals = shutdown_signal_set();
    if (Result<sigset_t> masked = sys::set_signal_mask(SIG_BLOCK, signals); !masked) {
        return fail(runtime_error(masked.error().message()));
    }

    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime());
        runtime->main_ = std::make_unique<asio::io_context>(1);
        if (Status prepared = prepare_context(*runtime->main_); !prepared) {
            return fail(runtime_error(prepared.error().message()));
        }
        for (unsigned i = 0; i < worker_threads; ++i) {
            // One thread runs each context; the blocking pool and the main thread post to it.
            runtime->workers_.push_back(std::make_unique<asio::io_context>(1));
            asio::io_context& worker = *runtime->workers_.back();
            runtime->keep_workers_.push_back(asio::make_work_guard(worker));
            if (Status prepared = prepare_context(worker); !prepared) {
                return fail(runtime_error(prepared.error().message()));
            }
        }
        for (auto& worker : runtime->workers_) {
            runtime->threads_.emplace_back([io = worker.get()] { run_context(*io); });
        }
    } catch (...) {
        ErrorChain error = runtime_error(exception_text(std::current_exception()));
        if (runtime) {
            runtime->shutdown();
        }
        return fail(std::move(error));
    }
    return runtime;
}

Runtime::~Runtime() { shutdown(); }

Status Runtime::block_on(asio::awaitable<Status> task) {
    std::optional<Status> result;
    auto store = [&result](std::exception_ptr failure, Status status) {
        if (failure) {
            result = fail(ErrorChain("the service ended with an unexpected exception", {exception_text(failure)}));
        } else {
            result = std::move(status);
        }
    };
    try {
        asio::co_spawn(*main_, std::move(task), store);
    } catch (...) {
        return fail(ErrorChain("start the service", {exception_text(std::current_exception())}));
    }
    bool finished = false;
    while (!finished) {
        logging_exceptions("on the main thread", [this, &finished] {
            main_->run();
            finished = true;
        });
    }
    main_->restart();
    return result.value_or(Status(fail("the service task did not complete")));
}

void Runtime::shutdown() {
    for (auto& guard : keep_workers_) {
        guard.reset();
    }
    for (auto& worker : workers_) {
        worker->stop();
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    blocking_.shutdown();
}

} // namespace vantrel
