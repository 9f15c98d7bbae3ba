#pragma once

#include <chrono>

namespace kestro {

// The time since boot, the time asleep included (CLOCK_BOOTTIME). Like steady_clock it ignores
// changes of the wall clock, but steady_clock (CLOCK_MONOTONIC) stops while the computer is
// suspended: a wait or a token's lifetime counted on it would outlast a night asleep.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace kestro
