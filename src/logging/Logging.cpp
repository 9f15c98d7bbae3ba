/*
 * Keeps a sink's levels both as the list levels() returns and as the bit mask accepts() tests.
 */
#include "logging/Logging.h"

namespace kestro {

std::vector<Level> Logging::levels() const {
  std::lock_guard lock(mutex_);
  return levels_;
}

void Logging::setLevels(std::vector<Level> levels) {
  unsigned mask = 0;
  for (Level level : levels) mask |= bit(level);
  std::lock_guard lock(mutex_);
  levels_ = std::move(levels);
  // The release store pairs with the acquire load in accepts().
  mask_.store(mask, std::memory_order_release);
}

}  // namespace kestro
