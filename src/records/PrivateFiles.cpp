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

// Takes group and other access away from an existing file or folder of the kind asked for, when
// it is this user's: another user's is not the user's alone, whatever its mode.
bool narrow(const std::string& path, bool folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != folder) return false;
  if (info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
  return true;
}

std::string errorText(int error) {
  return std::generic_category().message(error);
}

// Whether the open `fd` is this user's, with what fstat says of it in `info`; when not, closes it
// and says why.
bool ownedHere(int fd, std::string* why, struct stat& info) {
  const bool statted = ::fstat(fd, &info) == 0;
  if (statted && info.st_uid == ::geteuid()) return true;
  if (why) *why = statted ? "it belongs to another user" : errorText(errno);
  ::close(fd);
  return false;
}

// openRegularFile() relative to the open folder `at` (or AT_FDCWD).
int openRegularAt(int at, const std::string& path, int flags, std::string* why, mode_t mode) {
  const int fd = ::openat(at, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    // A FIFO opened for writing without a reader says ENXIO, a link opened with O_NOFOLLOW ELOOP;
    // the kind tells more.
    struct stat info {};
    const bool link = error == ELOOP && (flags & O_NOFOLLOW) != 0 &&
                      ::fstatat(at, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    const bool other =
        error == ENXIO && ::fstatat(at, path.c_str(), &info, 0) == 0 && !S_ISREG(info.st_mode);
    if (why) {
      *why = link || other ? "it is " + fileKind(info.st_mode) + ", not a regular file"
                           : errorText(error);
    }
    return -1;
  }
  struct stat info {};
  const bool statted = ::fstat(fd, &info) == 0;
  if (!statted || !S_ISREG(info.st_mode)) {
    if (why) {
      *why =
          !statted ? errorText(errno) : "it is " + fileKind(info.st_mode) + ", not a regular file";
    }
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The rest of the open file `fd`, which it closes; see readRegularFile().
std::optional<std::string> readOpened(int fd, std::string* why, struct stat* info,
                                      std::size_t limit) {
  struct stat own {};
  if (!info) info = &own;
  if (::fstat(fd, info) != 0) {
    if (why) *why = errorText(errno);
    ::close(fd);
    return std::nullopt;
  }
  const auto tooLarge = [&] {
    if (why) *why = "it is larger than " + std::to_string(limit) + " bytes";
    ::close(fd);
    return std::nullopt;
  };
  // Told before a byte is read: a sparse file costs nothing to make, but all its size to read.
  if (info->st_size > 0 && static_cast<std::uintmax_t>(info->st_size) > limit) return tooLarge();
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (why) *why = errorText(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    // One that grows while it is read is held to the same bound.
    if (static_cast<std::size_t>(got) > limit - data.size()) return tooLarge();
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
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
  const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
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
  return openRegularAt(AT_FDCWD, path, flags, why, mode);
}

std::optional<std::string> readRegularFile(const std::string& path, std::string* why,
                                           struct stat* info, std::size_t limit) {
  const int fd = openRegularFile(path, O_RDONLY, why);
  if (fd < 0) return std::nullopt;
  return readOpened(fd, why, info, limit);
}

int openOwnFolder(const std::string& path, std::string* why) {
  // O_DIRECTORY refuses a FIFO before opening it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = errorText(errno);
    return -1;
  }
  struct stat info {};
  if (!ownedHere(fd, why, info)) return -1;
  return fd;
}

int openOwnFileAt(int folder, const std::string& name, int flags, std::string* why) {
  const int fd = openRegularAt(folder, name, flags | O_NOFOLLOW, why, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (!ownedHere(fd, why, info)) return -1;
  if ((info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0700);
  return fd;
}

std::optional<std::string> readOwnFile(const std::string& path, std::string* why,
                                       struct stat* info) {
  const std::filesystem::path file(path);
  const std::string parent = file.has_parent_path() ? file.parent_path().string() : ".";
  std::string folderWhy;
  const int folder = openOwnFolder(parent, &folderWhy);
  if (folder < 0) {
    if (why) *why = "its folder " + parent + ": " + folderWhy;
    return std::nullopt;
  }
  const int fd = openOwnFileAt(folder, file.filename().string(), O_RDONLY, why);
  ::close(folder);
  if (fd < 0) return std::nullopt;
  return readOpened(fd, why, info, SIZE_MAX);
}

}  // namespace kestro
