#include "engine/bounded_task_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace orvalo {

BoundedTaskPool::BoundedTaskPool(Limits limits) : limits_(limits) {}

BoundedTaskPool::~BoundedTaskPool() {
    std::deque<std::function<void()>> unrun;
    std::deque<std::function<void()>> unrun_reserved;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        unrun.swap(queue_);
        unrun_reserved.swap(reserved_queue_);
    }
    wake_.notify_all();
    unrun.clear(); // outside the lock: a task's captures may answer a call as they go
    unrun_reserved.clear();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool BoundedTaskPool::spawn(std::function<void()> task) {
    return enqueue(task, false);
}

bool BoundedTaskPool::spawn_reserved(std::function<void()> task) {
    return enqueue(task, true);
}

bool BoundedTaskPool::enqueue(std::function<void()>& task, bool reserved) {
    std::unique_lock lock(mutex_);
    auto& queue = reserved ? reserved_queue_ : queue_;
    const std::size_t room = reserved ? limits_.reserved_queued : limits_.queued;
    if (stopping_ || queue.size() >= room) {
        lock.unlock();
        return false; // the task goes (unrun) with the caller's copy, outside the lock
    }
    queue.push_back(std::move(task));
    // A thread more when every idle one is spoken for by a task that may start now.
    const std::size_t startable =
        reserved_queue_.size() +
        std::min(queue_.size(), ordinary_threads() > running_ordinary_
                                    ? ordinary_threads() - running_ordinary_
                                    : std::size_t{0});
    if (startable > idle_ && threads_.size() < limits_.threads) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                task = std::move(queue.back());
                queue.pop_back();
                lock.unlock();
                return false; // no thread would ever run it; it goes unrun outside the lock
            }
        }
    }
    lock.unlock();
    wake_.notify_all();
    return true;
}

std::size_t BoundedTaskPool::ordinary_threads() const {
    return limits_.threads > limits_.reserved_threads ? limits_.threads - limits_.reserved_threads
                                                      : 1;
}

bool BoundedTaskPool::runnable() const {
    return !reserved_queue_.empty() || (!queue_.empty() && running_ordinary_ < ordinary_threads());
}

void BoundedTaskPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || runnable(); });
        --idle_;
        if (!runnable()) {
            return; // stopping, nothing that may start
        }
        const bool reserved = !reserved_queue_.empty();
        auto& queue = reserved ? reserved_queue_ : queue_;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        running_ordinary_ += reserved ? 0 : 1;
        lock.unlock();
        task();
        task = nullptr; // release what the task holds before taking the next
        lock.lock();
        if (!reserved) {
            --running_ordinary_;
            // An ordinary task waiting for this place may start on another idle thread.
            wake_.notify_all();
        }
    }
}

} // namespace orvalo
