#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/linux/blocking_pool.hpp"
#include "service/linux/run_blocking.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Long enough that only a deadlock can run into it.
constexpr auto DEADLOCK = 20s;

// Submits `function` to `pool` as a task of its own.
template <class F>
bool submit_function(BlockingPool& pool, F function) {
    struct FunctionTask final : BlockingPool::Task {
        explicit FunctionTask(F task) : f(std::move(task)) {}
        void run() override { f(); }
        F f;
    };
    return pool.submit(std::make_unique<FunctionTask>(std::move(function)));
}

TEST(BlockingPool, BlockedTaskDoesNotHoldUpAnother) {
    BlockingPool pool;
    // Each task waits for the next one to start; with a fixed number of threads this chain would hang.
    constexpr int chain = 12;
    std::vector<std::promise<void>> started(chain + 1);
    std::vector<std::future<void>> next_started;
    for (auto& promise : started) {
        next_started.push_back(promise.get_future());
    }
    std::atomic<int> finished = 0;
    for (int i = 0; i < chain; ++i) {
        ASSERT_TRUE(submit_function(pool, [&, i] {
            started[static_cast<std::size_t>(i)].set_value();
            if (next_started[static_cast<std::size_t>(i + 1)].wait_for(DEADLOCK) == std::future_status::ready) {
                ++finished;
            }
        }));
    }
    started[chain].set_value();
    pool.shutdown();
    EXPECT_EQ(finished.load(), chain);
}

TEST(BlockingPool, ShutdownFinishesEveryTaskThenRefusesNewOnes) {
    std::atomic<int> ran = 0;
    BlockingPool pool;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(submit_function(pool, [&ran] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        }));
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 50);
    EXPECT_FALSE(submit_function(pool, [&ran] { ++ran; }));
    pool.shutdown();
    EXPECT_EQ(ran.load(), 50);
}

TEST(BlockingPool, TakesWorkAgainAfterIdleThreadsEnded) {
    BlockingPool pool(1ms);
    for (int round = 0; round < 3; ++round) {
        std::promise<std::thread::id> ran;
        auto ran_on = ran.get_future();
        ASSERT_TRUE(submit_function(pool, [&ran] { ran.set_value(std::this_thread::get_id()); }));
        ASSERT_EQ(ran_on.wait_for(DEADLOCK), std::future_status::ready) << "round " << round;
        EXPECT_NE(ran_on.get(), std::this_thread::get_id());
        // Gives the idle thread time to end, so the next round needs a new one.
        std::this_thread::sleep_for(20ms);
    }
}

TEST(BlockingPool, GrowsToItsBoundThenQueues) {
    constexpr std::size_t bound = 4;
    constexpr int tasks = 20;
    BlockingPool pool(10s, bound);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> running = 0;
    std::atomic<std::size_t> most = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < tasks; ++i) {
        ASSERT_TRUE(submit_function(pool, [&, released] {
            const std::size_t now = ++running;
            std::size_t seen = most.load();
            while (seen < now && !most.compare_exchange_weak(seen, now)) {
            }
            (void)released.wait_for(DEADLOCK);
            --running;
            ++finished;
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + DEADLOCK;
    while (running.load() < bound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Time for a thread beyond the bound, were there one, to start its task.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), bound);
    EXPECT_EQ(finished.load(), 0);
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(finished.load(), tasks);
    EXPECT_EQ(most.load(), bound);
}

// Brief work takes turns on a thread that is already at it, but never waits behind work that
// may wait: it gets a thread of its own when the only busy one is held up.
TEST(BlockingPool, BriefTasksShareABusyThreadButNeverWaitBehindAHeldOne) {
    BlockingPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    ASSERT_TRUE(submit_function(pool, [&held, released] {
        held.set_value();
        (void)released.wait_for(DEADLOCK);
    }));
    held.get_future().wait();

    constexpr int brief = 20;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done = 0;
    std::promise<void> all_done;
    for (int i = 0; i < brief; ++i) {
        struct Note final : BlockingPool::Task {
            Note(std::mutex& m, std::set<std::thread::id>& t, std::atomic<int>& d, std::promise<void>& a)
                : mutex(m), threads(t), done(d), all_done(a) {}
            void run() override {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                if (++done == brief) {
                    all_done.set_value();
                }
            }
            std::mutex& mutex;
            std::set<std::thread::id>& threads;
            std::atomic<int>& done;
            std::promise<void>& all_done;
        };
        ASSERT_TRUE(pool.submit(std::make_unique<Note>(mutex, threads, done, all_done), BlockingPool::Length::Brief));
    }
    EXPECT_EQ(all_done.get_future().wait_for(DEADLOCK), std::future_status::ready);
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(done.load(), brief);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
}

// Runs `body` as a coroutine on a one-thread io_context and waits for it to finish.
template <class F>
void run_coroutine(F body) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    // The handler receives a null pointer when the coroutine returns normally. An exception is
    // stored and rethrown after run(), so it surfaces in the calling test.
    boost::asio::co_spawn(io, std::move(body), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

TEST(RunBlocking, DeliversTheValueOnTheAwaitingThread) {
    BlockingPool pool;
    const auto io_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    std::thread::id resumed_thread;
    // Starts as a failure, so a coroutine that never assigned it could not pass.
    Result<int> outcome = fail("not run");
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        auto work = [&worker_thread] {
            worker_thread = std::this_thread::get_id();
            return 42;
        };
        outcome = co_await run_blocking(pool, std::move(work));
        resumed_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, 42);
    EXPECT_NE(worker_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
}

// A thread counts as free before it hands a result back, so the next request that the result
// sets off finds it instead of starting a thread of its own: callers that each wait for their
// last hop before the next never need more threads than there are callers.
TEST(RunBlocking, HopsInQuickSuccessionNeedNoMoreThreadsThanCallers) {
    constexpr int callers = 3;
    constexpr int hops = 400;
    BlockingPool pool;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Needs no lock: the coroutines resume only on the thread inside io.run(), whereas the set is
    // filled by pool threads and does need one.
    int sum = 0;
    boost::asio::io_context io(1);
    for (int c = 0; c < callers; ++c) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < hops; ++i) {
                    Result<int> outcome = co_await run_blocking(pool, [&mutex, &threads, i] {
                        std::lock_guard lock(mutex);
                        threads.insert(std::this_thread::get_id());
                        return i;
                    });
                    // Three callers add 3 * 79800 = 239400 in all, so a single failed hop pushes
                    // the sum below zero and cannot go unnoticed.
                    sum += outcome.value_or(-1000000);
                }
            },
            boost::asio::detached);
    }
    io.run();
    EXPECT_EQ(sum, callers * hops * (hops - 1) / 2);
    std::lock_guard lock(mutex);
    EXPECT_LE(threads.size(), std::size_t{callers});
}

TEST(RunBlocking, DescribesHowTheWorkerFailed) {
    BlockingPool pool;
    // Both start as successes, so the failure checks below prove that they were assigned.
    Result<std::string> thrown = std::string("not run");
    Result<std::string> odd = std::string("not run");
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        auto throws = []() -> std::string { throw std::runtime_error("disk on fire"); };
        thrown = co_await run_blocking(pool, std::move(throws));
        // An int carries no what() text, so the expected message stops before the colon.
        auto throws_int = []() -> std::string { throw 7; };
        odd = co_await run_blocking(pool, std::move(throws_int));
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "the worker ended with an unexpected exception: disk on fire");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "the worker ended with an unexpected exception");
}

TEST(RunBlocking, FailsWhenThePoolTakesNoWork) {
    BlockingPool pool;
    // Shut down first, so the submission inside run_blocking is refused. The refusal must come
    // back as a Result and the callable must not run on the awaiting thread instead.
    pool.shutdown();
    bool ran = false;
    Result<int> outcome = 0;
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        auto work = [&ran] {
            ran = true;
            return 1;
        };
        outcome = co_await run_blocking(pool, std::move(work));
    });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "the blocking pool could not take the work");
}

} // namespace
} // namespace vantrel
