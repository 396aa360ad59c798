/*
 * Limits sends to commands_per_window per window, keeping a ring of the last send times in which
 * the slot at oldest_ is the one a new send replaces.
 */
#include "presence/publish_pacer.hpp"

namespace presence {

PublishPacer::TimePoint PublishPacer::next_allowed() const {
    if (count_ < commands_per_window) {
        return TimePoint::min();
    }
    return sent_[oldest_] + window;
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
