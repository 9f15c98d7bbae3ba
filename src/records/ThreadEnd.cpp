#include "records/ThreadEnd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestro {

namespace {

// The kernel keeps 15 bytes of a thread's name.
constexpr std::size_t kNameBytes = 15;

std::string threadName(long id) {
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  const ssize_t read = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (read <= 0) return {};
  std::string name(buffer, static_cast<std::size_t>(read));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

long kernelThreadId() {
  return static_cast<long>(::syscall(SYS_gettid));
}

std::vector<long> threadsNamed(std::string_view name) {
  std::vector<long> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return ids;
  const std::string_view kept = name.substr(0, kNameBytes);
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    if (threadName(id) == kept) ids.push_back(id);
  }
  ::closedir(tasks);
  return ids;
}

bool waitForThreadEnd(long id, std::chrono::milliseconds bound) {
  if (id <= 0) return true;
  // Counted in pauses, not read off a clock: the clocks are what a preloaded shifter changes.
  for (long long pauses = 0;; ++pauses) {
    // A thread that has ended is no longer found in this process's thread group.
    if (::syscall(SYS_tgkill, ::getpid(), id, 0) != 0) return true;
    if (pauses >= bound.count()) return false;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace kestro
