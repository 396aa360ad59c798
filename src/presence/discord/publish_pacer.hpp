#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace presence {

// Discord takes about five activity updates per 20 seconds on one connection and drops the ones
// that come faster, leaving an older activity on the profile. The pacer remembers when the last
// five SET_ACTIVITY commands (clears included) went out, so the worker can hold a change back and
// send the newest state once the window has room again.
class PublishPacer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::size_t commands_per_window = 5;
    static constexpr std::chrono::seconds window{20};

    // The first moment a command may go: any time if fewer than five went out, otherwise 20 s
    // after the oldest of the last five. So no span of 20 s ever holds more than five.
    TimePoint next_allowed() const;
    bool allows(TimePoint now) const { return now >= next_allowed(); }

    // How many of the recorded commands went out less than 20 s before `now`.
    std::size_t within_window(TimePoint now) const;
    // The first moment at which at most `count` of the recorded commands lie less than 20 s
    // back; the earliest time point when that holds already.
    TimePoint calm_from(std::size_t count) const;

    void record(TimePoint sent_at);
    // A new connection starts with an empty window.
    void reset() { *this = PublishPacer{}; }

private:
    // The i-th oldest of the commands recorded, i below count_.
    TimePoint nth_oldest(std::size_t i) const { return sent_[(oldest_ + i) % commands_per_window]; }

    std::array<TimePoint, commands_per_window> sent_{};
    std::size_t count_ = 0;  // commands recorded, up to commands_per_window
    std::size_t oldest_ = 0; // index of the oldest of the last five once the ring is full
};

} // namespace presence
