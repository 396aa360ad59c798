#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "app/ports.hpp"

namespace orvalo {

// A thread per blocking task, so that several network calls can wait at the same time without
// holding each other up. Finished threads are joined as new tasks arrive; the destructor joins
// whatever is still running.
class ThreadPerTaskRunner final : public TaskRunner {
public:
    ThreadPerTaskRunner() = default;
    ThreadPerTaskRunner(const ThreadPerTaskRunner&) = delete;
    ThreadPerTaskRunner& operator=(const ThreadPerTaskRunner&) = delete;
    ~ThreadPerTaskRunner() override;

    bool spawn(std::function<void()> task) override;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void join_finished(std::list<Worker>& finished);

    std::mutex mutex_;
    std::list<Worker> workers_;
};

} // namespace orvalo
