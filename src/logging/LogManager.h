#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/ApplicationCallbackLogger.h"
#include "logging/Level.h"
#include "logging/Logging.h"
#include "logging/MetaInformationLogger.h"
#include "logging/TaskQueue.h"

namespace kestro {

enum class LoggingConcurrencyMode : std::uint8_t { syncSerial, asyncSerial, syncConcurrent };

namespace Constants::Queues {
inline constexpr std::string_view serial = "com.plume.loggerSerial";
inline constexpr std::string_view concurrent = "com.plume.loggerConcurrent";
}  // namespace Constants::Queues

// Hands each message to the registered sinks that accept its level, on the serial logging
// queue (one worker thread). The sink list may be read and changed from any thread.
class LogManager : public ApplicationCallbackLoggerDelegate,
                   public MetaInformationLoggerDelegate,
                   public std::enable_shared_from_this<LogManager> {
public:
  using Sinks = std::vector<std::shared_ptr<Logging>>;

  static LogManager& shared();
  // A manager of its own, for tests; the process uses shared().
  static std::shared_ptr<LogManager> create();
  ~LogManager() override;

  LoggingConcurrencyMode loggingConcurrencyMode() const { return mode_.load(); }
  void setLoggingConcurrencyMode(LoggingConcurrencyMode mode) { mode_.store(mode); }

  Sinks loggers() const;
  void setLoggers(Sinks sinks);

  // The first registered sink that is a T (derived types count), or none.
  template <class T>
  std::shared_ptr<T> logger() const {
    for (const auto& sink : loggers()) {
      if (auto match = std::dynamic_pointer_cast<T>(sink)) return match;
    }
    return nullptr;
  }

  // Registers the sink unless one of its type T (derived types count) is registered already.
  template <class T>
  bool add(std::shared_ptr<T> sink) {
    return addIfNoneMatches(sink, [](const Logging& registered) {
      return dynamic_cast<const T*>(&registered) != nullptr;
    });
  }

  // Removes every registered sink that is a T (derived types count).
  template <class T>
  void remove(const T&) {
    removeMatching(
        [](const Logging& registered) { return dynamic_cast<const T*>(&registered) != nullptr; });
  }

  void removeAllLoggers();
  // Every message reaches the sinks with its control characters escaped (escapedLogText()):
  // text from the settings or a server cannot start log lines of its own.
  void log(const std::string& message, Level level) override;
  void log(std::string&& message, Level level);
  void removeLogFiles();

  void setApplicationCallbackLogger(ApplicationCallbackLogger::Callbacks callbacks, Level level);
  void setApplicationCallbackLogger(ApplicationCallbackLogger::Callbacks callbacks);
  void setApplicationCallbackLogger(Level level);
  void logMetaInformation(std::vector<MetaInformationType> types, Level level);

  ApplicationCallbackLogger& applicationCallbackLogger() { return *applicationCallbackLogger_; }
  MetaInformationLogger& metaInformationLogger() { return *metaInformationLogger_; }
  // Waits until every message enqueued so far has been handed to the sinks.
  void drain();

private:
  LogManager();
  void init();
  bool addIfNoneMatches(const std::shared_ptr<Logging>& sink,
                        bool (*matches)(const Logging& registered));
  void removeMatching(bool (*matches)(const Logging& registered));
  void logAsyncSerial(std::string message, Level level);
  std::shared_ptr<const Sinks> currentLoggers() const;
  void logToMatchingLoggers(const std::string& message, Level level);
  void logConcurrently(const std::string& message, Level level);

  std::atomic<LoggingConcurrencyMode> mode_{LoggingConcurrencyMode::asyncSerial};
  TaskQueue serialLoggingQueue_;
  std::unique_ptr<TaskQueue> concurrentLoggingQueue_;
  std::once_flag concurrentOnce_;
  mutable std::mutex sinksMutex_;
  std::shared_ptr<const Sinks> loggers_;
  std::unique_ptr<ApplicationCallbackLogger> applicationCallbackLogger_;
  std::unique_ptr<MetaInformationLogger> metaInformationLogger_;
};

// The global log call: composes "<last path component> - <function> - line <n>: <message>"
// on the caller's thread and hands it to the shared manager.
void log(const std::string& message, Level level, std::string_view file, std::string_view function,
         int line);
std::string composeLogText(const std::string& message, std::string_view file,
                           std::string_view function, int line);

// `text` with its control characters (C0, DEL, C1) and the line and paragraph separators written
// as escapes: "\n", "\r", "\t", "\x1b", "\u0085", "\u2028", and each backslash doubled ("\\").
// Other text, invalid UTF-8 included, is left as it is.
std::string escapedLogText(std::string text);
// The same, with `from` holding for each byte written the index in `text` of the first byte of
// the character it stands for.
std::string escapedLogText(const std::string& text, std::vector<std::size_t>& from);

}  // namespace kestro
