#include "service/linux/blocking_pool.hpp"

#include <algorithm>
#include <new>
#include <thread>

#include "base/lock.hpp"
#include "service/linux/unexpected_exception.hpp"

namespace vantrel {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_lifetime, std::size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
    shared_->idle_lifetime = idle_lifetime;
    // With a bound of 0 no thread could start, and queued tasks would wait for ever.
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
        lock.unlock();
        logging_exceptions("on a blocking thread", [&task] { task->complete(); });
        task.reset();
        lock.lock();
        --s.looking;
    }
    if (--s.threads == 0) {
        s.ended.notify_all();
    }
}

void BlockingPool::shutdown() {
    Shared& s = *shared_;
    auto lock = lock_surviving_poison(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    // A pool thread must not call this, since its own count would keep `threads` above 0. A second
    // call, such as the destructor's, finds no threads and returns.
    s.ended.wait(lock, [&s] { return s.threads == 0; });
}

} // namespace vantrel
