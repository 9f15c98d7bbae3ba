#include "server/BootClock.h"

#include <time.h>

namespace kestro {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // Every kernel since 2.6.39 has it; the monotonic clock is the nearest there is otherwise.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kestro
