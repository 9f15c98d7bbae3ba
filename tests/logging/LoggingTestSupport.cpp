/*
 * Helpers shared by the logging tests: fresh folders under the temporary home, a polling wait that
 * pumps Qt events, whole-file reads and writes, redirection of standard output to a file, and a
 * sink that records what it is given.
 */
#include "LoggingTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace kestro::test {

const std::string& tempHome() {
  // The test main gives every test executable a temporary HOME with its XDG dirs inside.
  static const std::string path = QDir::homePath().toStdString();
  return path;
}

std::string freshDir(const std::string& name) {
  static std::atomic<int> counter{0};
  // The counter makes each folder unique within the process: two calls of freshDir("Documents")
  // give Documents-0 and Documents-1.
  std::string path = tempHome() + "/" + name + "-" + std::to_string(counter++);
  QDir().mkpath(QString::fromStdString(path));
  return path;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // A last check at the deadline, so a condition that became true late still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::yield();
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool fileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Buffered output is flushed first so it does not land in the capture file. Descriptor 1 is then
// pointed at the file, and saved_ keeps the original for the destructor.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  path_ = freshDir("stdout") + "/out.txt";
  saved_ = dup(1);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  return readFile(path_);
}

RecordingSink::RecordingSink(std::vector<Level> levels) {
  setLevels(std::move(levels));
}

void RecordingSink::log(const std::string& message, Level level) {
  {
    std::lock_guard lock(mutex_);
    // Entries are guarded by the sink's own mutex; the journal, when set, is written under the
    // shared journalMutex, which must then be set as well.
    entries_.push_back({message, level, std::this_thread::get_id()});
  }
  if (journal != nullptr) {
    std::lock_guard lock(*journalMutex);
    journal->push_back(name + ":" + message);
  }
}

std::vector<RecordingSink::Entry> RecordingSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

}  // namespace kestro::test
