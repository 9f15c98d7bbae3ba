#pragma once

#include <chrono>
#include <cstddef>

namespace kestro {

// Failures in a row of one kind of server call, and whether they have lasted long enough to
// tell the user. A server restart or a burst of triggers after a network change fails a call or
// two within seconds; a failure that lasts fails several over some minutes. The user is told
// once per streak: a success ends it.
class FailureStreak {
public:
  using Clock = std::chrono::system_clock;

  static constexpr std::size_t failuresBeforeNotice = 3;
  static constexpr auto failingTimeBeforeNotice = std::chrono::minutes(10);

  // Counts a failure at `now`; true when the streak has just become one to tell (at least
  // failuresBeforeNotice failures over at least failingTimeBeforeNotice, not told before).
  bool failed(Clock::time_point now);
  void succeeded();

  std::size_t failures() const { return failures_; }
  // Since the first failure of the streak.
  Clock::duration lasted(Clock::time_point now) const { return now - firstFailure_; }

private:
  std::size_t failures_ = 0;
  Clock::time_point firstFailure_;
  bool told_ = false;
};

}  // namespace kestro
