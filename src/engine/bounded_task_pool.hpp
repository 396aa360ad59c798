#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ports.hpp"

namespace orvalo {

// A few threads for blocking tasks, so that several network calls can wait at the same time
// without holding each other up, and a bounded queue behind them, so that a flood of calls
// cannot start threads or hold work without end. Threads start as work arrives, up to the limit,
// and stay for later tasks.
class BoundedTaskPool final : public TaskRunner {
public:
    struct Limits {
        std::size_t threads = 4;
        std::size_t queued = 16; // tasks waiting for a thread
        // Kept for spawn_reserved: threads ordinary tasks never take, and places in a queue of
        // their own, which runs first.
        std::size_t reserved_threads = 1;
        std::size_t reserved_queued = 4;
    };

    explicit BoundedTaskPool(Limits limits);
    BoundedTaskPool() : BoundedTaskPool(Limits{}) {}
    BoundedTaskPool(const BoundedTaskPool&) = delete;
    BoundedTaskPool& operator=(const BoundedTaskPool&) = delete;
    // Tasks still waiting are destroyed unrun; running ones are waited for.
    ~BoundedTaskPool() override;

    // False when the queue is full (or a thread could not be started for the task).
    bool spawn(std::function<void()> task) override;
    bool spawn_reserved(std::function<void()> task) override;

private:
    bool enqueue(std::function<void()>& task, bool reserved);
    // Whether a waiting task may start now: a reserved one always, an ordinary one while fewer
    // than the ordinary threads run ordinary tasks.
    bool runnable() const;
    std::size_t ordinary_threads() const;
    void work();

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::deque<std::function<void()>> reserved_queue_;
    std::size_t running_ordinary_ = 0;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace orvalo
