#include "presence/common/wall_clock.hpp"

namespace presence {

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // system_clock counts in a signed 64-bit type, so every non-negative value fits.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t system_unix_time_ms() {
    return unix_time_ms(std::chrono::system_clock::now());
}

} // namespace presence
