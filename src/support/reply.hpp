#pragma once

#include <memory>
#include <string>
#include <utility>

namespace orvalo {

// Where one call's answer goes. Implementations may be called from any thread and deliver the
// answer where it belongs themselves.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void resolve(std::string json_text) = 0; // a complete JSON value
    virtual void reject(std::string sentence) = 0;   // the plain sentence the page shows
};

// Answers one call exactly once. If it is dropped unanswered (a task that threw, or one the
// runner never ran), it answers with its fallback sentence, so the page is never left waiting.
class Reply {
public:
    Reply(std::shared_ptr<ReplySink> sink, std::string fallback_sentence)
        : sink_(std::move(sink)), fallback_(std::move(fallback_sentence)) {}
    Reply(Reply&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)), fallback_(std::move(other.fallback_)) {}
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (sink_) {
            sink_->reject(std::move(fallback_));
        }
    }

    void resolve(std::string json_text) {
        if (auto sink = std::exchange(sink_, nullptr)) {
            sink->resolve(std::move(json_text));
        }
    }
    // Hands the call on unanswered: whoever takes the sink answers it.
    std::shared_ptr<ReplySink> release() { return std::exchange(sink_, nullptr); }
    void reject(std::string sentence) {
        if (auto sink = std::exchange(sink_, nullptr)) {
            sink->reject(std::move(sentence));
        }
    }

private:
    std::shared_ptr<ReplySink> sink_;
    std::string fallback_;
};

} // namespace orvalo
