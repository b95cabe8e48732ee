#include "service/linux/blocking_pool.hpp"

#include <algorithm>
#include <new>
#include <thread>

#include "base/lock.hpp"
#include "service/linux/spin_wait.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_lifetime, std::size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
    shared_->idle_lifetime = idle_lifetime;
    shared_->max_threads = std::max<std::size_t>(1, max_threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::unique_ptr<Task>&& task, Length length) {
    Shared& s = *shared_;
    auto lock = lock_surviving_poison(s.mutex);
    if (s.stopping) {
        return false;
    }
    try {
        s.queue.push_back(Shared::Queued{std::move(task), length});
    } catch (const std::bad_alloc&) {
        return false;
    }
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    if (s.looking >= s.queue.size()) {
        return true;
    }
    if (length == Length::Brief && s.looking + s.running_brief > 0) {
        return true;
    }
    if (s.idle + s.looking >= s.queue.size() || s.threads >= s.max_threads) {
        s.wake.notify_one();
        return true;
    }
    try {
        std::thread([shared = shared_] { work(shared); }).detach();
        ++s.threads;
        // Until it first looks at the queue, which it does before any sleep.
        ++s.looking;
    } catch (const std::exception&) {
        // The threads there are take it in turn; with none, nobody ever would.
        if (s.threads == 0) {
            task = std::move(s.queue.back().task);
            s.queue.pop_back();
            s.queued.store(s.queue.size(), std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

void BlockingPool::work(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    auto lock = lock_surviving_poison(s.mutex);
    --s.looking;
    while (true) {
        if (s.queue.empty()) {
            if (s.stopping) {
                break;
            }
            ++s.idle;
            bool woken = s.wake.wait_for(lock, s.idle_lifetime, [&s] { return !s.queue.empty() || s.stopping; });
            --s.idle;
            if (!woken) {
                break;
            }
            continue;
        }
        std::unique_ptr<Task> task = std::move(s.queue.front().task);
        const bool brief = s.queue.front().length == Length::Brief;
        s.queue.pop_front();
        s.queued.store(s.queue.size(), std::memory_order_relaxed);
        if (brief) {
            ++s.running_brief;
        }
        lock.unlock();
        logging_exceptions("on a blocking thread", [&task] { task->run(); });

        lock.lock();
        if (brief) {
            --s.running_brief;
        }
        ++s.looking;
        // One spinning thread catches the next task of a quick succession; more would only
        // take processor time from the threads that make the tasks.
        const bool spin = VANTREL_POOL_TASK_SPIN && s.spinning == 0;
        if (spin) {
            ++s.spinning;
        }
        lock.unlock();
        logging_exceptions("on a blocking thread", [&task] { task->complete(); });
        task.reset();
        if (spin) {
            spin_for_work(s);
        }
        lock.lock();
        --s.looking;
        if (spin) {
            --s.spinning;
        }
    }
    if (--s.threads == 0) {
        s.ended.notify_all();
    }
}

// The next task of a quick succession finds this thread awake (see POOL_TASK_SPIN).
void BlockingPool::spin_for_work(const Shared& s) {
    (void)spin_for(POOL_TASK_SPIN, [&s] {
        if (s.queued.load(std::memory_order_relaxed) != 0) {
            return true;
        }
        for (int i = 0; i < 32; ++i) {
            relax_cpu();
        }
        return false;
    });
}

void BlockingPool::shutdown() {
    Shared& s = *shared_;
    auto lock = lock_surviving_poison(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    s.ended.wait(lock, [&s] { return s.threads == 0; });
}

} // namespace vantrel
