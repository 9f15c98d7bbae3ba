#pragma once

#include <string>

#include "logging/DateFormatters.h"
#include "logging/Logging.h"

namespace kestro {

// "[" + level text + " " + local date and time + "]", the time read now.
std::string logLinePrefix(Level level);
std::string logLinePrefix(Level level, Clock::time_point now);

// Writes each message to standard output behind the line prefix, one whole line per write.
class ConsoleLogger : public Logging {
public:
  ConsoleLogger() = default;
  void log(const std::string& message, Level level) override;
};

}  // namespace kestro
