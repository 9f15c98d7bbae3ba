#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QSysInfo>
#include <chrono>
#include <string>

namespace kestro::test {

// A lock file as QLockFile writes it, for a process that is gone, `age` old, owned by `owner`
// with `mode`.
inline bool leftLock(const std::string& path, std::chrono::seconds age, uid_t owner = ::getuid(),
                     mode_t mode = 0644) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  QFile lock(QString::fromStdString(path));
  if (!lock.open(QIODevice::WriteOnly)) return false;
  lock.write(QByteArray::number(child) + "\nkestro\n" + QSysInfo::machineHostName().toUtf8() +
             "\n");
  lock.close();
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  return ::chown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), mode) == 0 &&
         ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace kestro::test
