#include "records/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kestro {

namespace {

bool isDir(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes group and other access away from an existing file or folder of the kind asked for.
bool narrow(const std::string& path, bool folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != folder) return false;
  if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
  return true;
}

}  // namespace

bool makeDir(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (isDir(path)) return true;
  // Each missing parent from the top down; the umask can only take bits away from these modes.
  // One that is there already is left as it is; what counts is the folder at the end.
  for (auto slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(path.c_str(), mode);
  return isDir(path);
}

bool makePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  if (narrow(path, true)) return true;
  const std::filesystem::path dir(path);
  if (dir.has_parent_path()) makeDir(dir.parent_path().string());
  // The umask can only take bits away, and 0700 has none it may take.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return narrow(path, true);
}

bool makePrivateFile(const std::string& path) {
  if (path.empty()) return false;
  if (narrow(path, false)) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return narrow(path, false);
}

bool makePrivateFileAndFolder(const std::string& path) {
  const std::filesystem::path file(path);
  return makePrivateDir(file.parent_path().string()) && makePrivateFile(path);
}

bool narrowPrivateFile(const std::string& path) {
  // Not blocking on a FIFO put in its place; the mode is changed on what was opened, so a file
  // swapped in meanwhile is not touched either.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (file && (info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0700);
  ::close(fd);
  return file;
}

std::string fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "no regular file";
}

int openRegularFile(const std::string& path, int flags, std::string* why, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    // A FIFO opened for writing without a reader says ENXIO; the kind tells more.
    struct stat info {};
    if (why) {
      *why = error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)
                 ? "it is " + fileKind(info.st_mode) + ", not a regular file"
                 : std::generic_category().message(error);
    }
    return -1;
  }
  struct stat info {};
  const bool statted = ::fstat(fd, &info) == 0;
  if (!statted || !S_ISREG(info.st_mode)) {
    if (why) {
      *why = !statted ? std::generic_category().message(errno)
                      : "it is " + fileKind(info.st_mode) + ", not a regular file";
    }
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> readRegularFile(const std::string& path, std::string* why,
                                           struct stat* info) {
  const int fd = openRegularFile(path, O_RDONLY, why);
  if (fd < 0) return std::nullopt;
  if (info && ::fstat(fd, info) != 0) {
    if (why) *why = std::generic_category().message(errno);
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (why) *why = std::generic_category().message(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

}  // namespace kestro
