#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/FileLoggerManager.h"
#include "logging/LogFileRecord.h"
#include "logging/Logging.h"

namespace kestro {

// The sink that writes each message as one line of the current day's log file.
class FileLogger : public Logging {
public:
  // Works through the shared manager (made on first use).
  FileLogger();
  explicit FileLogger(FileLoggerManager& manager);

  FileLoggerManager& fileLoggerManager() const { return manager_; }

  // The sink's own copy: the value last assigned here, 4 until then. Assigning also assigns
  // the manager's count.
  std::int64_t numOfLogFiles() const { return numOfLogFiles_.load(); }
  void setNumOfLogFiles(std::int64_t count);

  std::optional<std::int64_t> archivedLogFilesSize() const;
  std::optional<std::string> archivedLogFilesUrl() const;
  std::optional<std::vector<std::string>> logFilesUrls() const;
  std::vector<LogFileRecord> logFilesRecords() const;

  void log(const std::string& message, Level level) override;
  void deleteAllLogFiles();

private:
  FileLoggerManager& manager_;
  std::atomic<std::int64_t> numOfLogFiles_{4};
};

}  // namespace kestro
