#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/FileLogger.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"

namespace kestro::test {

// Turns logging on and collects every line logged while it lives, as "[LEVEL] text". The file
// sink is taken out so that tests write no log files.
class LogCapture {
public:
  LogCapture() {
    auto& logger = KestroLogger::shared();
    logger.logMgr().remove(logger.fileLogger());
    sink_ = std::make_shared<Sink>();
    sink_->setLevels({Level::error, Level::warn, Level::info, Level::debug, Level::verbose});
    logger.logMgr().setLoggers([&] {
      auto sinks = logger.logMgr().loggers();
      sinks.push_back(sink_);
      return sinks;
    }());
    logger.setEnabled(true);
  }
  ~LogCapture() {
    auto& logger = KestroLogger::shared();
    logger.setEnabled(false);
    logger.logMgr().drain();
    logger.logMgr().remove(*sink_);
  }

  std::vector<std::string> lines() {
    KestroLogger::shared().logMgr().drain();
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  std::size_t count(const std::string& part) {
    auto l = lines();
    return std::count_if(l.begin(), l.end(),
                         [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  // Whether a line logged from `source` under `label` ends in exactly ": " + `message`.
  bool hasLine(const std::string& source, const std::string& label, const std::string& message) {
    const std::string head = source + " - " + label + " - line ";
    const std::string tail = ": " + message;
    for (const std::string& line : lines()) {
      const std::size_t start = line.find("] ") + 2;  // after the "[LEVEL] " mark
      if (line.compare(start, head.size(), head) == 0 &&
          line.size() >= start + head.size() + tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  }
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

private:
  struct Sink : Logging {
    void log(const std::string& message, Level level) override {
      std::lock_guard lock(mutex);
      lines.push_back("[" + std::string(levelText(level)) + "] " + message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestro::test
