#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace presence {

// Milliseconds since the Unix epoch: 0 for a time before the epoch, capped at the largest
// unsigned 64-bit value.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point when);

// The wall clock as used by the engine; tests substitute their own.
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_unix_time_ms();

} // namespace presence
