#include "engine/bounded_task_pool.hpp"

#include <system_error>
#include <utility>

namespace orvalo {

BoundedTaskPool::BoundedTaskPool(Limits limits) : limits_(limits) {}

BoundedTaskPool::~BoundedTaskPool() {
    std::deque<std::function<void()>> unrun;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        unrun.swap(queue_);
    }
    wake_.notify_all();
    unrun.clear(); // outside the lock: a task's captures may answer a call as they go
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool BoundedTaskPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= limits_.queued) {
        lock.unlock();
        return false; // the task goes (unrun) with the caller's copy, outside the lock
    }
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < limits_.threads) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                task = std::move(queue_.back());
                queue_.pop_back();
                lock.unlock();
                return false; // no thread would ever run it; it goes unrun outside the lock
            }
        }
    }
    lock.unlock();
    wake_.notify_one();
    return true;
}

void BoundedTaskPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            return; // stopping, nothing left
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr; // release what the task holds before taking the next
        lock.lock();
    }
}

} // namespace orvalo
