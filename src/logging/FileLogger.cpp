/*
 * Forwards the file sink's work to a FileLoggerManager, the shared one by default. Each message
 * gets the level-and-time prefix before going to the manager's write; listing, archiving, record
 * reading and deletion pass straight through.
 */
#include "logging/FileLogger.h"

#include "logging/ConsoleLogger.h"

namespace kestro {

FileLogger::FileLogger() : FileLogger(FileLoggerManager::shared()) {}

FileLogger::FileLogger(FileLoggerManager& manager) : manager_(manager) {}

void FileLogger::setNumOfLogFiles(std::int64_t count) {
  // The sink keeps the count exactly as given, while the manager raises any count below 1 to 1.
  numOfLogFiles_.store(count);
  manager_.setNumOfLogFiles(count);
}

std::optional<std::int64_t> FileLogger::archivedLogFilesSize() const {
  return manager_.archivedLogFilesSize();
}

std::optional<std::string> FileLogger::archivedLogFilesUrl() const {
  return manager_.archivedLogFilesUrl();
}

std::optional<std::vector<std::string>> FileLogger::logFilesUrls() const {
  return manager_.logFilesUrls();
}

std::vector<LogFileRecord> FileLogger::logFilesRecords() const {
  return manager_.logFilesRecords();
}

void FileLogger::log(const std::string& message, Level level) {
  manager_.write(message, logLinePrefix(level));
}

void FileLogger::deleteAllLogFiles() {
  manager_.deleteAllLogFiles();
}

}  // namespace kestro
