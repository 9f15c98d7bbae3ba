#include "logging/ZipPacker.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>

#include "records/PrivateFiles.h"

namespace kestro {

namespace {
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> addFile(zipFile archive, const std::string& path) {
  // Never blocks: a FIFO among the log files fails the archive instead of holding it.
  std::string why;
  struct stat info {};
  const auto read = readRegularFile(path, &why, &info);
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
  // The archive holds the logs: private like them, whatever the umask (the open below keeps the
  // mode of the file it truncates).
  makePrivateFile(destination);
  // minizip opens it for writing as it is: a FIFO there would block until a reader comes.
  std::string why;
  const int fd = openRegularFile(destination, O_WRONLY | O_CREAT, &why);
  if (fd < 0) return "cannot create " + destination + ": " + why;
  ::close(fd);
  zipFile archive = zipOpen64(destination.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) return "cannot create " + destination;
  std::optional<std::string> error;
  for (const auto& file : files) {
    error = addFile(archive, file);
    if (error) break;
  }
  if (zipClose(archive, nullptr) != ZIP_OK && !error) error = "cannot finish " + destination;
  if (error) ::unlink(destination.c_str());
  return error;
}

}  // namespace kestro
