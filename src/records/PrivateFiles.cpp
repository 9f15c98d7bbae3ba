#include "records/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kestro {

namespace {

// Takes group and other access away from an existing file or folder of the kind asked for.
bool narrow(const std::string& path, bool folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != folder) return false;
  if ((info.st_mode & 077) != 0) ::chmod(path.c_str(), info.st_mode & 0700);
  return true;
}

}  // namespace

bool makePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  if (narrow(path, true)) return true;
  const std::filesystem::path dir(path);
  std::error_code ignored;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ignored);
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

}  // namespace kestro
