// Placeholder wiring: writes straight to standard output until the log manager and its sinks
// replace it.
#include "logging/KestroLogger.h"

#include <cstdio>

namespace kestro {

std::string_view levelText(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARNING";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::verbose: return "VERBOSE";
    case Level::system: return "SYSTEM";
    case Level::process: return "PROCESS";
  }
  return "";
}

std::optional<Level> levelFromText(std::string_view text) {
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::verbose,
                  Level::system, Level::process}) {
    if (levelText(l) == text) return l;
  }
  return std::nullopt;
}

namespace {
void emit(Level level, const std::string& message, std::string_view file, std::string_view function,
          int line) {
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  auto dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  std::printf("[%.*s] %.*s - %.*s - line %d: %s\n", int(levelText(level).size()),
              levelText(level).data(), int(file.size()), file.data(), int(function.size()),
              function.data(), line, message.c_str());
}
}  // namespace

KestroLogger::KestroLogger() = default;

KestroLogger& KestroLogger::shared() {
  static KestroLogger instance;
  return instance;
}

#define KESTRO_LEVEL_METHOD(name)                                                                \
  void KestroLogger::name(std::string message, std::string_view file, std::string_view function, \
                          int line) {                                                            \
    if (enabled()) emit(Level::name, message, file, function, line);                             \
  }
KESTRO_LEVEL_METHOD(error)
KESTRO_LEVEL_METHOD(warn)
KESTRO_LEVEL_METHOD(info)
KESTRO_LEVEL_METHOD(debug)
KESTRO_LEVEL_METHOD(verbose)
KESTRO_LEVEL_METHOD(system)
KESTRO_LEVEL_METHOD(process)

}  // namespace kestro
