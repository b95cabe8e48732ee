#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "service/linux/blocking_pool.hpp"
#include "service/linux/spin_wait.hpp"

namespace vantrel {

namespace detail {

// The value of a blocking function, or how its worker failed: no exception leaves a worker.
template <class F>
Result<std::invoke_result_t<F&>> run_guarded(F& function) {
    try {
        return function();
    } catch (const std::exception& error) {
        return fail(std::string("the worker ended with an unexpected exception: ") + error.what());
    } catch (...) {
        return fail("the worker ended with an unexpected exception");
    }
}

// Hops this thread awaits from the blocking pool: a worker thread that awaits one keeps
// looking for its result a little before it sleeps (see Runtime). Counted on the thread that
// awaits, where the hop starts and ends.
inline thread_local std::size_t hops_awaited = 0;

} // namespace detail

// Runs `function` on the blocking pool and resumes the awaiting coroutine on its own executor
// with its value, or with how its worker failed, so the asynchronous threads never block.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>>
run_blocking(BlockingPool& pool, F function, BlockingPool::Length length = BlockingPool::Length::MayWait) {
    namespace asio = boost::asio;
    using Outcome = Result<std::invoke_result_t<F&>>;
    auto initiation = [&pool, length](auto handler, F fn) {
        using Handler = decltype(handler);
        using Work = decltype(asio::make_work_guard(asio::get_associated_executor(handler)));
        // One allocation per hop: the task carries the handler there and the outcome back.
        struct Hop final : BlockingPool::Task {
            Hop(Handler h, F f)
                : handler(std::move(h)), work(asio::get_associated_executor(handler)), fn(std::move(f)) {}
            void run() override { outcome.emplace(detail::run_guarded(fn)); }
            void complete() override { deliver(std::move(*outcome)); }
            void deliver(Outcome result) {
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    if constexpr (VANTREL_WORKER_HOP_SPIN) {
                        --detail::hops_awaited;
                    }
                    std::move(handler)(std::move(result));
                });
                work.reset();
            }
            Handler handler;
            Work work;
            F fn;
            std::optional<Outcome> outcome;
        };
        std::unique_ptr<BlockingPool::Task> hop = std::make_unique<Hop>(std::move(handler), std::move(fn));
        if constexpr (VANTREL_WORKER_HOP_SPIN) {
            ++detail::hops_awaited;
        }
        if (!pool.submit(std::move(hop), length)) {
            static_cast<Hop&>(*hop).deliver(Outcome(fail("the blocking pool could not take the work")));
        }
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        initiation, asio::use_awaitable, std::move(function));
    co_return outcome;
}

} // namespace vantrel
