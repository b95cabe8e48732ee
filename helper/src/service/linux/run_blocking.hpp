#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "service/linux/blocking_pool.hpp"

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

} // namespace detail

// Runs `function` on the blocking pool and resumes the awaiting coroutine on its own executor
// with its value, or with how its worker failed, so the asynchronous threads never block.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F function) {
    namespace asio = boost::asio;
    using Outcome = Result<std::invoke_result_t<F&>>;
    auto initiation = [&pool](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto deliver = [](auto handler, auto work, Outcome outcome) {
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
        };
        struct Job {
            decltype(handler) h;
            decltype(work) w;
            F f;
            decltype(deliver) d;
            void operator()() {
                Outcome outcome = detail::run_guarded(f);
                d(std::move(h), std::move(w), std::move(outcome));
            }
        };
        auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work), std::move(fn), deliver});
        if (!pool.submit_function([job] { (*job)(); })) {
            job->d(std::move(job->h), std::move(job->w),
                   Outcome(fail("the blocking pool could not take the work")));
        }
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        initiation, asio::use_awaitable, std::move(function));
    co_return outcome;
}

} // namespace vantrel
