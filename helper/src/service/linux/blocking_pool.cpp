#include "service/linux/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "base/lock.hpp"

namespace vantrel {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_lifetime) : shared_(std::make_shared<Shared>()) {
    shared_->idle_lifetime = idle_lifetime;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::unique_ptr<Task> task) {
    Shared& s = *shared_;
    auto lock = lock_surviving_poison(s.mutex);
    if (s.stopping) {
        return false;
    }
    s.queue.push_back(std::move(task));
    if (s.idle >= s.queue.size()) {
        s.wake.notify_one();
        return true;
    }
    try {
        std::thread([shared = shared_] { work(shared); }).detach();
        ++s.threads;
    } catch (const std::system_error&) {
        s.queue.pop_back();
        return false;
    }
    return true;
}

void BlockingPool::work(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    auto lock = lock_surviving_poison(s.mutex);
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
        std::unique_ptr<Task> task = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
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
    s.ended.wait(lock, [&s] { return s.threads == 0; });
}

} // namespace vantrel
