#include "logging/SystemLogger.h"

#include <syslog.h>

#include <list>
#include <mutex>

#include "logging/ConsoleLogger.h"

namespace kestro {

namespace {
// syslog keeps the identifier's pointer, so every identifier handed to it stays alive.
const char* keptIdentifier(const std::string& subsystem) {
  static std::mutex mutex;
  static auto* identifiers = new std::list<std::string>;
  std::lock_guard lock(mutex);
  return identifiers->emplace_back(subsystem).c_str();
}
}  // namespace

SystemLogger::SystemLogger(std::string subsystem, std::string category)
    : SystemLogger(std::move(subsystem), std::move(category), nullptr) {
  openlog(keptIdentifier(subsystem_), LOG_PID, LOG_USER);
  writer_ = [](int priority, const std::string& text) {
    // Always through "%s": the text is data, never a format.
    syslog(priority, "%s", text.c_str());
  };
}

SystemLogger::SystemLogger(std::string subsystem, std::string category, Writer writer)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      writer_(std::move(writer)) {}

SystemLogger::~SystemLogger() = default;

int SystemLogger::priority(Level level) {
  // The log types default, info, debug, error and fault as syslog priorities.
  switch (level) {
    case Level::error:
    case Level::warn:
    case Level::verbose: return LOG_NOTICE;
    case Level::info: return LOG_INFO;
    case Level::debug: return LOG_DEBUG;
    case Level::system: return LOG_CRIT;
    case Level::process: return LOG_ERR;
  }
  return LOG_NOTICE;
}

void SystemLogger::log(const std::string& message, Level level) {
  // syslog has no category of its own; it heads the entry.
  writer_(priority(level), "[" + category_ + "] " + logLinePrefix(level) + " " + message);
}

}  // namespace kestro
