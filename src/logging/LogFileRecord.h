#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

// One logged message read back from a log file.
struct LogFileRecord {
  std::string header;  // "[" + level text + " " + date and time + "]"
  std::string body;    // the message with its final newline

  bool operator==(const LogFileRecord&) const = default;
};

bool isValidUtf8(const char* data, std::size_t size);

// Splits the text of one log file into records at every line marker.
std::vector<LogFileRecord> logFileRecords(const std::string& text);

}  // namespace kestro
