#include "presence/discord/publish_pacer.hpp"

namespace presence {

PublishPacer::TimePoint PublishPacer::next_allowed() const {
    return calm_from(commands_per_window - 1);
}

std::size_t PublishPacer::within_window(TimePoint now) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        count += now < nth_oldest(i) + window ? 1 : 0;
    }
    return count;
}

PublishPacer::TimePoint PublishPacer::calm_from(std::size_t count) const {
    if (count_ <= count) {
        return TimePoint::min();
    }
    // Commands leave the window oldest first: once this one has left, `count` are left at most.
    return nth_oldest(count_ - count - 1) + window;
}

void PublishPacer::record(TimePoint sent_at) {
    if (count_ < commands_per_window) {
        sent_[count_++] = sent_at;
        return;
    }
    sent_[oldest_] = sent_at;
    oldest_ = (oldest_ + 1) % commands_per_window;
}

} // namespace presence
