/*
 * Runs each task on its own thread and keeps every thread in a list guarded by the mutex, each
 * with a shared flag that the thread sets once its task and captures are gone. Each spawn first
 * moves the threads whose flag is set out of the list and joins them, so the list keeps only
 * threads that are still running or just finished. The destructor joins whatever remains.
 */
#include "app/thread_per_task_runner.hpp"

#include <system_error>
#include <utility>

namespace orvalo {

ThreadPerTaskRunner::~ThreadPerTaskRunner() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        // The list is swapped out under the lock and joined outside it, so no thread is joined
        // while the mutex is held.
        all.swap(workers_);
    }
    for (Worker& worker : all) {
        worker.thread.join();
    }
}

void ThreadPerTaskRunner::join_finished(std::list<Worker>& finished) {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            auto next = std::next(it);
            // The iterator after it is taken before the splice, because once spliced the node
            // belongs to finished.
            finished.splice(finished.end(), workers_, it);
            it = next;
        } else {
            ++it;
        }
    }
}

bool ThreadPerTaskRunner::spawn(std::function<void()> task) {
    {
        // Joined outside the lock: a finished thread may still be unwinding.
        std::list<Worker> finished;
        join_finished(finished);
        for (Worker& worker : finished) {
            worker.thread.join();
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([task = std::move(task), done]() mutable {
            task();
            task = nullptr; // release what the task holds before reporting the end
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    workers_.push_back(Worker{std::move(thread), std::move(done)});
    return true;
}

} // namespace orvalo
