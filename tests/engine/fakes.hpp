#pragma once

// Stand-ins for what the engine's commands answer and report through: they record what the
// commands and the callback handler hand on, and let a test wait for answers that arrive from
// tasks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ports.hpp"
#include "presence/controller.hpp"
#include "support/test_service.hpp"

namespace orvalo::testing {

using namespace std::chrono_literals;

// One answer to one call.
struct Answer {
    bool ok = false;
    std::string text; // the JSON result when ok, else the sentence
};

class RecordingReply final : public ReplySink {
public:
    void resolve(std::string json_text) override { record({true, std::move(json_text)}); }
    void reject(std::string sentence) override { record({false, std::move(sentence)}); }

    // The first answer, waiting up to `limit` for it.
    std::optional<Answer> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !answers_.empty(); });
        return answers_.empty() ? std::nullopt : std::optional<Answer>(answers_.front());
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    void record(Answer answer) {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
};

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class RecordingEvents final : public EventEmitter {
public:
    bool emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload_json)});
        }
        changed_.notify_all();
        return true;
    }
    // All events once there are at least `n`, or what there is after `limit`.
    std::vector<EmittedEvent> wait_for(std::size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
};

// Runs tasks on threads of its own and counts them; can be told to refuse or to drop tasks, or to
// hold them until run_held.
class CountingRunner final : public TaskRunner {
public:
    enum class Mode { Run, Refuse, DropUnrun, Hold };
    explicit CountingRunner(TaskRunner& inner, Mode mode = Mode::Run)
        : inner_(inner), mode_(mode) {}

    bool spawn(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            ++spawned_;
        }
        switch (mode_) {
        case Mode::Refuse:
            return false;
        case Mode::DropUnrun:
            return true; // accepted, then lost: the task is destroyed without running
        case Mode::Hold: {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(task));
            return true;
        }
        case Mode::Run:
            break;
        }
        return inner_.spawn(std::move(task));
    }
    // Runs the held tasks here and now, and keeps them (and what they hold) until release_ran.
    void run_held_here() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& task : held) {
            task();
            ran_.push_back(std::move(task));
        }
    }
    void release_ran() { ran_.clear(); }
    // Hands the held tasks to the inner runner.
    void run_held() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& task : held) {
            inner_.spawn(std::move(task));
        }
    }
    std::size_t spawned() {
        std::lock_guard lock(mutex_);
        return spawned_;
    }

private:
    TaskRunner& inner_;
    Mode mode_;
    std::mutex mutex_;
    std::size_t spawned_ = 0;
    std::vector<std::function<void()>> held_;
    std::vector<std::function<void()>> ran_; // the test's thread only
};

class RecordingOpener final : public UrlOpener {
public:
    explicit RecordingOpener(bool succeeds = true) : succeeds_(succeeds) {}
    bool open(std::string_view url) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url);
        return succeeds_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    bool succeeds_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

// The stand-in's configuration with time limits no loaded machine (or sanitizer build) reaches,
// for tests about what the commands do rather than about time limits.
inline presence::ControllerConfig unhurried_config(const presence::testing::TestService& service) {
    auto config = presence::testing::test_config(service);
    config.connect_timeout = 15s;
    config.head_timeout = 15s;
    config.body_timeout = 15s;
    return config;
}

} // namespace orvalo::testing
