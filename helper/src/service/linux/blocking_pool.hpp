#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace vantrel {

// Threads for blocking work. When no thread is idle a new one starts, up to a bound; beyond it
// tasks wait in turn for the next free thread. Threads that stay idle for a while end, so the
// pool shrinks back.
class BlockingPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        // The blocking work.
        virtual void run() = 0;
        // Hands the result on. The thread counts as free again by then, so work that the result
        // sets off (the client's next request) finds it without starting or waking another.
        virtual void complete() {}
    };

    // Work that may wait for long (the Core lock, the Core's exit) gets a thread of its own
    // whenever none is free. Brief work (a look at a local file) may instead wait in turn for a
    // thread that is already busy with brief work or looking for more: a burst of pings then
    // keeps one thread busy instead of waking one thread per ping.
    enum class Length { MayWait, Brief };

    // Blocking work here waits on the Core lock, the Core's exit or a file, never on another
    // task of the pool, so a bounded pool cannot deadlock. The bound keeps a burst of requests
    // from costing a thread (and its stack) each.
    static constexpr std::size_t DEFAULT_MAX_THREADS = 64;

    explicit BlockingPool(std::chrono::milliseconds idle_lifetime = std::chrono::seconds(10),
                          std::size_t max_threads = DEFAULT_MAX_THREADS);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Runs `task` on a pool thread, or queues it when every thread is busy. False when the pool
    // is shutting down, or when no thread can start and there is none to take it later; the
    // task then stays with the caller.
    bool submit(std::unique_ptr<Task>&& task, Length length = Length::MayWait);

    // Lets the running and queued tasks finish, then waits until every thread has ended.
    void shutdown();

private:
    // Threads are detached and share this with the pool, so the last one to leave may
    // still touch it after the pool itself is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        struct Queued {
            std::unique_ptr<Task> task;
            Length length = Length::MayWait;
        };
        std::deque<Queued> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        // Threads past a task's run that look at the queue again before they sleep: each takes
        // a queued task without being woken.
        std::size_t looking = 0;
        // Threads running brief work; each looks at the queue again soon.
        std::size_t running_brief = 0;
        std::size_t max_threads = 0;
        bool stopping = false;
        std::chrono::milliseconds idle_lifetime{};
    };

    static void work(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

} // namespace vantrel
