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
    };

    explicit BoundedTaskPool(Limits limits);
    BoundedTaskPool() : BoundedTaskPool(Limits{}) {}
    BoundedTaskPool(const BoundedTaskPool&) = delete;
    BoundedTaskPool& operator=(const BoundedTaskPool&) = delete;
    // Tasks still waiting are destroyed unrun; running ones are waited for.
    ~BoundedTaskPool() override;

    // False when the queue is full (or a thread could not be started for the task).
    bool spawn(std::function<void()> task) override;

private:
    void work();

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace orvalo
