#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>

#include "presence/common/fatal.hpp"

namespace presence {

// A mutex that remembers when a holder left it by an exception. What it guards may then be half
// written, so every later user stops the process with the mutex's message instead of reading it.
class PoisonMutex {
public:
    explicit PoisonMutex(std::string_view poisoned_message) : message_(poisoned_message) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    class Guard {
    public:
        explicit Guard(PoisonMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (owner_.poisoned_.load(std::memory_order_relaxed)) {
                abort_with(owner_.message_);
            }
        }
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) {
                owner_.poisoned_.store(true, std::memory_order_relaxed);
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // For waiting on a condition variable paired with this mutex.
        std::unique_lock<std::mutex>& native() { return lock_; }

    private:
        PoisonMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }

private:
    std::string_view message_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false}; // written and read under mutex_
};

} // namespace presence
