#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/DateFormatters.h"
#include "logging/LogFileRecord.h"

namespace kestro {

// Owns the log folder, the open log file and the day rotation over numbered files, whose state
// ("currentLogFileNumber", "dateOfLastLog", "numOfLogFiles") lives in the settings store. Every
// operation is serialised by one lock, so lines may arrive from several threads.
class FileLoggerManager {
public:
  struct Options {
    // The documents folder; by default the platform's. An empty text stands for "none".
    std::optional<std::string> documentsDir;
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  };

  // The one manager of the process, made on first use.
  static FileLoggerManager& shared();

  // Sets up the log folder (printing "File log directory: ...", with why lines cannot be written
  // there when they cannot) and restores the rotation state.
  explicit FileLoggerManager(Options options);
  ~FileLoggerManager();
  FileLoggerManager(const FileLoggerManager&) = delete;
  FileLoggerManager& operator=(const FileLoggerManager&) = delete;

  std::optional<std::string> logDirPath() const { return logDir_; }
  std::optional<std::string> documentsDirPath() const { return documentsDir_; }

  std::int64_t currentLogFileNumber() const;
  void setCurrentLogFileNumber(std::int64_t number);
  Clock::time_point dateOfLastLog() const;
  void setDateOfLastLog(Clock::time_point date);
  std::int64_t numOfLogFiles() const;
  void setNumOfLogFiles(std::int64_t count);
  bool hasOpenFile() const;

  void write(const std::string& message, const std::string& prefix);
  void rotateIfNewDay();
  void openCurrentLogFile();
  void reset();
  // Every file in the log folder whose extension is "log", in listing order; none without a
  // folder or when it cannot be listed.
  std::optional<std::vector<std::string>> logFilesUrls() const;
  // Deletes every listed log file and resets; nothing when the listing gives none.
  void deleteAllLogFiles();

  // Records of the numbered files, today's first, then the older days from the oldest.
  std::vector<LogFileRecord> logFilesRecords() const;
  // Packs the log files into "log_files_archive.zip" in the documents folder, anew each time.
  std::optional<std::string> archivedLogFilesUrl();
  std::optional<std::int64_t> archivedLogFilesSize();

  void setClock(std::function<Clock::time_point()> clock);

private:
  void setNumberLocked(std::int64_t number);
  void setDateLocked(Clock::time_point date);
  void setCountLocked(std::int64_t count);
  // Keeps the files of the newest `count` days, renumbered for that count, and deletes the older.
  void keepNewestLocked(std::int64_t count);
  void resetLocked();
  void rotateLocked();
  void openLocked();
  void closeLocked();
  std::string filePath(std::int64_t number) const;
  std::optional<std::vector<std::string>> listLocked() const;

  mutable std::recursive_mutex mutex_;
  std::function<Clock::time_point()> clock_;
  std::optional<std::string> documentsDir_;
  std::optional<std::string> logDir_;
  std::int64_t number_ = 0;
  int fd_ = -1;
  std::string refusedFile_;  // the log file last found unusable, told once
  Clock::time_point dateOfLastLog_;
  std::string dayOfLastLog_;
  std::int64_t count_ = 4;
};

}  // namespace kestro
