#pragma once

#include <functional>
#include <string>

#include "logging/Logging.h"

namespace kestro {

// Writes each message to the system log (syslog, collected by journald) under the given
// subsystem (the program identifier) and category, with a priority chosen by its level.
class SystemLogger : public Logging {
public:
  using Writer = std::function<void(int priority, const std::string& text)>;

  SystemLogger(std::string subsystem, std::string category);
  // For tests: entries go to `writer` instead of syslog(3).
  SystemLogger(std::string subsystem, std::string category, Writer writer);
  ~SystemLogger() override;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  static int priority(Level level);
  void log(const std::string& message, Level level) override;

private:
  std::string subsystem_;
  std::string category_;
  Writer writer_;
};

}  // namespace kestro
