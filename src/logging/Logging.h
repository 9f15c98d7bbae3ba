#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/Level.h"

namespace kestro {

// A log sink. The manager calls log() only for levels the sink accepts, so sinks never test
// their own levels. `levels` may be read and written from any thread.
class Logging {
public:
  virtual ~Logging() = default;

  virtual std::vector<Level> levels() const;
  virtual void setLevels(std::vector<Level> levels);
  // Membership test, never an ordering; read by the logging queue for every message.
  bool accepts(Level level) const {
    return (mask_.load(std::memory_order_acquire) & bit(level)) != 0;
  }

  virtual void configure() {}
  virtual void log(const std::string& message, Level level) = 0;

private:
  static unsigned bit(Level level) { return 1u << static_cast<unsigned>(level); }

  mutable std::mutex mutex_;
  std::vector<Level> levels_{Level::info};
  std::atomic<unsigned> mask_{1u << static_cast<unsigned>(Level::info)};
};

}  // namespace kestro
