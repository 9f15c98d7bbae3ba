#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logging.h"

namespace kestro::test {

// The temporary HOME (with XDG dirs inside) that the test main sets up for each test process, so
// the settings store and the documents folder never touch the real home.
const std::string& tempHome();
// A fresh empty folder under the temporary home.
std::string freshDir(const std::string& name);

// Processes Qt events until `done` holds or the deadline passes; gives the last value of done.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Captures what the process writes to standard output while it lives; text() gives what was
// written so far.
class StdoutCapture {
public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text();

private:
  int saved_;
  std::string path_;
};

// A sink that records what it is given, with the thread that gave it.
class RecordingSink : public Logging {
public:
  struct Entry {
    std::string message;
    Level level;
    std::thread::id thread;
  };
  explicit RecordingSink(std::vector<Level> levels = {Level::info});
  void log(const std::string& message, Level level) override;
  void configure() override { ++configured; }
  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;

  int configured = 0;
  // Shared across sinks to see the order in which sinks were called.
  std::vector<std::string>* journal = nullptr;
  std::mutex* journalMutex = nullptr;
  std::string name;

private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kestro::test
