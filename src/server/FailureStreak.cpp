/*
 * Counts failures in a row and reports a streak once it reaches three failures spanning ten
 * minutes; a success resets both.
 */
#include "server/FailureStreak.h"

namespace kestro {

bool FailureStreak::failed(Clock::time_point now) {
  if (failures_++ == 0) firstFailure_ = now;
  if (told_ || failures_ < failuresBeforeNotice || now - firstFailure_ < failingTimeBeforeNotice) {
    return false;
  }
  told_ = true;
  return true;
}

void FailureStreak::succeeded() {
  failures_ = 0;
  told_ = false;
}

}  // namespace kestro
