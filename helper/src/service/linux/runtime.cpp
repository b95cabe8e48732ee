#include "service/linux/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <optional>
#include <system_error>

#include "base/system_error.hpp"

namespace vantrel {

namespace asio = boost::asio;

Runtime::Runtime(unsigned concurrency) {
    for (unsigned i = 0; i < concurrency; ++i) {
        // One thread runs each context; the blocking pool and the main thread post to it.
        workers_.push_back(std::make_unique<asio::io_context>(1));
        keep_workers_.push_back(asio::make_work_guard(*workers_.back()));
    }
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
    std::unique_ptr<Runtime> runtime(new Runtime(worker_threads));
    try {
        for (unsigned i = 0; i < worker_threads; ++i) {
            runtime->threads_.emplace_back([io = runtime->workers_[i].get()] { io->run(); });
        }
    } catch (const std::system_error& error) {
        runtime->shutdown();
        return fail(ErrorChain("create helper runtime", {os_error_text(error.code().value())}));
    }
    return runtime;
}

Runtime::~Runtime() { shutdown(); }

Status Runtime::block_on(asio::awaitable<Status> task) {
    std::optional<Status> result;
    auto store = [&result](std::exception_ptr failure, Status status) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        result = std::move(status);
    };
    asio::co_spawn(main_, std::move(task), store);
    main_.run();
    main_.restart();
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
