#include "logging/ConsoleLogger.h"

#include <cstdio>

namespace kestro {

std::string logLinePrefix(Level level, Clock::time_point now) {
  std::string prefix = "[";
  prefix += levelText(level);
  prefix += ' ';
  prefix += lineDateFormatter().format(now);
  prefix += ']';
  return prefix;
}

std::string logLinePrefix(Level level) {
  return logLinePrefix(level, Clock::now());
}

void ConsoleLogger::log(const std::string& message, Level level) {
  std::string line = logLinePrefix(level);
  line += ' ';
  line += message;
  line += '\n';
  // One locked write of the whole line, flushed so that lines reach a pipe as they happen.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace kestro
