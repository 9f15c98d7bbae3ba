/*
 * Maps levels to and from their upper-case names and builds the process-wide KestroLogger, which
 * registers a file sink and a console sink with the shared LogManager. Every level method funnels
 * into send. send drops the call while logging is disabled, trims the source file's extension from
 * the file name, and hands the rest to kestro::log.
 */
#include "logging/KestroLogger.h"

#include "logging/ConsoleLogger.h"
#include "logging/FileLogger.h"
#include "logging/LogManager.h"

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
  // Reached only for a value outside the listed enumerators, which then gets empty text.
  return "";
}

std::optional<Level> levelFromText(std::string_view text) {
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::verbose,
                  Level::system, Level::process}) {
    // Matching is exact and case-sensitive: "WARNING" gives Level::warn, while "warning" gives
    // nothing.
    if (levelText(l) == text) return l;
  }
  return std::nullopt;
}

KestroLogger::KestroLogger()
    : logMgr_(&LogManager::shared()),
      fileLogger_(std::make_shared<FileLogger>()),
      consoleLogger_(std::make_shared<ConsoleLogger>()) {
  const std::vector<Level> levels{Level::verbose, Level::info, Level::debug, Level::warn,
                                  Level::error};
  // Logging starts disabled, so send drops every message until enabled() turns true.
  enabled_.store(false);
  fileLogger_->setLevels(levels);
  // This also sets the shared manager's count. When 7 is below the stored count, the manager
  // deletes the older files and renumbers the rest.
  fileLogger_->setNumOfLogFiles(7);
  logMgr_->add(fileLogger_);
  consoleLogger_->setLevels(levels);
  logMgr_->add(consoleLogger_);
  logMgr_->setApplicationCallbackLogger(std::nullopt);
}

KestroLogger& KestroLogger::shared() {
  // Never destroyed: other threads may log while the process exits.
  static KestroLogger* instance = new KestroLogger;
  return *instance;
}

void KestroLogger::flush() {
  logMgr_->drain();
}

void KestroLogger::send(Level level, std::string message, std::string_view file,
                        std::string_view function, int line) {
  if (!enabled()) return;
  // Drop the source file's extension wherever it occurs in the path, "AppState.cpp" naming
  // "AppState". Only the last path component reaches the line, so when the extension occurs
  // once in it, cutting it there is all that is needed.
  const auto slash = file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name with no dot, or one whose only dot leads, such as ".hidden", is passed whole.
  if (dot == std::string_view::npos || dot == 0) {
    kestro::log(message, level, name, function, line);
    return;
  }
  const std::string_view extension = name.substr(dot);
  // "AppState.cpp" has its first ".cpp" at the last dot, so it becomes "AppState". With
  // "src/a.cpp.cpp", ".cpp" first occurs at 1, not 5, so the whole path loses every ".cpp" and
  // becomes "src/a".
  if (name.find(extension) == dot) {
    kestro::log(message, level, name.substr(0, dot), function, line);
    return;
  }
  std::string path(file);
  // The search resumes where the erased text stood, so text that slides into that place is checked
  // as well.
  for (auto pos = path.find(extension); pos != std::string::npos; pos = path.find(extension, pos)) {
    path.erase(pos, extension.size());
  }
  kestro::log(message, level, path, function, line);
}

// The method name doubles as the Level enumerator, so each expansion needs an enumerator of the
// same name.
#define KESTRO_LEVEL_METHOD(name)                                                                \
  void KestroLogger::name(std::string message, std::string_view file, std::string_view function, \
                          int line) {                                                            \
    send(Level::name, std::move(message), file, function, line);                                 \
  }
KESTRO_LEVEL_METHOD(error)
KESTRO_LEVEL_METHOD(warn)
KESTRO_LEVEL_METHOD(info)
KESTRO_LEVEL_METHOD(debug)
KESTRO_LEVEL_METHOD(verbose)
KESTRO_LEVEL_METHOD(system)
KESTRO_LEVEL_METHOD(process)

}  // namespace kestro
