#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "logging/Level.h"

namespace kestro {

class LogManager;
class FileLogger;
class ConsoleLogger;

// The application's one logging facade. Every log call of the system goes through the KLOG_*
// macros below, which test `enabled` before the message expression is evaluated, so nothing
// is formatted while logging is off.
class KestroLogger {
public:
  static KestroLogger& shared();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  // `file` is the caller's source path (its extension is removed here), `function` the label
  // the system uses for the calling operation, such as "populate()" or "snoozeFor(hours:)".
  void error(std::string message, std::string_view file, std::string_view function, int line);
  void warn(std::string message, std::string_view file, std::string_view function, int line);
  void info(std::string message, std::string_view file, std::string_view function, int line);
  void debug(std::string message, std::string_view file, std::string_view function, int line);
  void verbose(std::string message, std::string_view file, std::string_view function, int line);
  void system(std::string message, std::string_view file, std::string_view function, int line);
  void process(std::string message, std::string_view file, std::string_view function, int line);

  // The wiring made at creation: a file sink over seven day files and a console sink, both for
  // error, warn, info, debug and verbose, registered in that order; lifecycle logging off.
  LogManager& logMgr() const { return *logMgr_; }
  // Waits until every message logged so far has been written by the sinks (they write on the
  // logging thread, after the log call has returned). For tests that read the output.
  void flush();
  FileLogger& fileLogger() const { return *fileLogger_; }
  ConsoleLogger& consoleLogger() const { return *consoleLogger_; }

private:
  KestroLogger();
  void send(Level level, std::string message, std::string_view file, std::string_view function,
            int line);

  LogManager* logMgr_;
  std::shared_ptr<FileLogger> fileLogger_;
  std::shared_ptr<ConsoleLogger> consoleLogger_;
  std::atomic<bool> enabled_{false};
};

}  // namespace kestro

// KLOG_INFO("populate()", "Scanning for WiFi networks...");
// The label names the operation as the log lines show it; the message may be any expression
// that yields a std::string and is evaluated only while logging is on.
// A class implemented across several files names its one source in each of them:
// `#define KESTRO_LOG_SOURCE "AppDelegate"` before the includes.
#ifndef KESTRO_LOG_SOURCE
#define KESTRO_LOG_SOURCE __FILE__
#endif

#define KLOG_AT(method, label, message)                                       \
  do {                                                                        \
    ::kestro::KestroLogger& kestroLogger_ = ::kestro::KestroLogger::shared(); \
    if (kestroLogger_.enabled())                                              \
      kestroLogger_.method((message), KESTRO_LOG_SOURCE, (label), __LINE__);  \
  } while (0)

#define KLOG_ERROR(label, message) KLOG_AT(error, label, message)
#define KLOG_WARN(label, message) KLOG_AT(warn, label, message)
#define KLOG_INFO(label, message) KLOG_AT(info, label, message)
#define KLOG_DEBUG(label, message) KLOG_AT(debug, label, message)
#define KLOG_VERBOSE(label, message) KLOG_AT(verbose, label, message)
