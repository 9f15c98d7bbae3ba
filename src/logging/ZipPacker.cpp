#include "logging/ZipPacker.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "records/PrivateFiles.h"

namespace kestro {

namespace {
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// minizip's file functions on a copy of the open file `*opaque`, whatever name it is given.
voidpf ZCALLBACK openGiven(voidpf opaque, const void*, int) {
  const int copy = ::fcntl(*static_cast<int*>(opaque), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* file = ::fdopen(copy, "r+b");
  if (file == nullptr) ::close(copy);
  return file;
}

std::optional<std::string> addFile(zipFile archive, const std::string& path) {
  // Never blocks: a FIFO among the log files fails the archive instead of holding it. No link is
  // followed, and only this user's files are packed.
  std::string why;
  struct stat info {};
  const auto read = readOwnFile(path, &why, &info);
  if (!read) return "cannot read " + lastComponent(path) + ": " + why;
  const std::string& data = *read;

  zip_fileinfo entry{};
  std::tm local{};
  localtime_r(&info.st_mtime, &local);
  entry.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  entry.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  entry.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  entry.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  entry.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  entry.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  const int zip64 = data.size() >= 0xffffffffu ? 1 : 0;
  const std::string name = lastComponent(path);
  if (zipOpenNewFileInZip64(archive, name.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
    return "cannot add " + name;
  }
  // Written in pieces, since one call takes at most 4 GiB.
  std::size_t done = 0;
  while (done < data.size()) {
    const unsigned piece =
        static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (zipWriteInFileInZip(archive, data.data() + done, piece) != ZIP_OK) {
      zipCloseFileInZip(archive);
      return "cannot write " + name;
    }
    done += piece;
  }
  if (zipCloseFileInZip(archive) != ZIP_OK) return "cannot write " + name;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> zipFiles(const std::vector<std::string>& files,
                                    const std::string& destination) {
  const std::filesystem::path target(destination);
  const std::string name = target.filename().string();
  std::string why;
  const int folder =
      openOwnFolder(target.has_parent_path() ? target.parent_path().string() : ".", &why);
  if (folder < 0) return "cannot create " + destination + ": its folder: " + why;
  // The archive holds the logs: private like them, whatever the umask. Opened as this user's own
  // file, no link followed and without blocking on a FIFO, and handed to minizip open, so that
  // what is written is what was checked.
  int fd = openOwnFileAt(folder, name, O_RDWR | O_CREAT, &why);
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    why = std::generic_category().message(errno);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    ::close(folder);
    return "cannot create " + destination + ": " + why;
  }
  zlib_filefunc64_def io{};
  fill_fopen64_filefunc(&io);
  io.zopen64_file = openGiven;
  io.opaque = &fd;
  zipFile archive = zipOpen2_64(destination.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  std::optional<std::string> error;
  if (archive == nullptr) {
    error = "cannot create " + destination;
  } else {
    for (const auto& file : files) {
      error = addFile(archive, file);
      if (error) break;
    }
    if (zipClose(archive, nullptr) != ZIP_OK && !error) error = "cannot finish " + destination;
  }
  ::close(fd);
  if (error) ::unlinkat(folder, name.c_str(), 0);
  ::close(folder);
  return error;
}

}  // namespace kestro
