#include "logging/FileLoggerManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "logging/ZipPacker.h"
#include "records/Defaults.h"
#include "records/PrivateFiles.h"
#include "records/UserDirs.h"

namespace kestro {

namespace {
const char* const kNumberKey = "currentLogFileNumber";
const char* const kDateKey = "dateOfLastLog";
const char* const kCountKey = "numOfLogFiles";
const char* const kMarker = "[Plume-Logger] ";
const char* const kArchiveName = "log_files_archive.zip";

// The rotation state is written straight into the system's settings store, under the store's
// own checks: a settings file that is no regular file is never opened, nor one that cannot be
// read written, and its lock is waited for a short while at most. Whatever it does not take, the
// rotation goes on with in memory. Safe from any thread.
Defaults& settingsStore() {
  return defaults();
}

// An integer, or a stored number that converts exactly to one; INI files give numbers as text.
std::optional<std::int64_t> storedInteger(const QVariant& value) {
  if (!value.isValid()) return std::nullopt;
  switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long: return value.toLongLong();
    default: break;
  }
  double number = 0;
  bool ok = false;
  if (value.metaType().id() == QMetaType::QString) {
    const QString text = value.toString();
    const qlonglong whole = text.toLongLong(&ok);
    if (ok) return whole;
    number = text.toDouble(&ok);
  } else if (value.metaType().id() == QMetaType::Double ||
             value.metaType().id() == QMetaType::Float) {
    number = value.toDouble(&ok);
  }
  if (!ok || !std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

QDateTime toDateTime(Clock::time_point time) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

Clock::time_point fromDateTime(const QDateTime& time) {
  return Clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void removeFileIfExists(const std::string& path) {
  if (exists(path)) ::unlink(path.c_str());
}

bool isAscii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Why lines cannot be written into the folder `path`, or nothing when they can. Asked as this
// process is, with its effective ids and capabilities.
std::string unwritableBecause(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return "a symbolic link whose target is missing";
    }
    return std::generic_category().message(error);
  }
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::generic_category().message(errno);
  }
  // Another user's folder, however open, is no place for this user's logs.
  std::string why;
  const int folder = openOwnFolder(path, &why);
  if (folder < 0) return why;
  ::close(folder);
  return {};
}

std::optional<std::string> readUtf8File(const std::string& path) {
  // Never blocks: a FIFO in a log file's place is no log, nor is a link or another user's file.
  auto text = readOwnFile(path);
  if (!text || !isValidUtf8(text->data(), text->size())) return std::nullopt;
  return text;
}
}  // namespace

FileLoggerManager& FileLoggerManager::shared() {
  // Never destroyed: lines may still be written while the process exits.
  static FileLoggerManager* manager = new FileLoggerManager(Options{});
  return *manager;
}

FileLoggerManager::FileLoggerManager(Options options) : clock_(std::move(options.clock)) {
  if (!clock_) clock_ = [] { return Clock::now(); };
  std::string documents;
  if (options.documentsDir) {
    documents = *options.documentsDir;
  } else {
    // Found as Qt would, without reading a user-dirs.dirs that is no regular file.
    std::string why;
    documents = documentsFolder(&why);
    if (!why.empty()) {
      const std::string line = why + "; the documents folder is " + documents + ".\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  if (!documents.empty()) {
    const std::string logs = documents + "/logs";
    // Folders made here are not writable by others whatever the umask.
    if (makeDir(documents)) {
      documentsDir_ = documents;
      // An archive an earlier release left readable by others is narrowed like the logs; none is
      // made here, and a link in its place is not followed.
      narrowPrivateFile(documents + "/" + kArchiveName);
      // The logs hold the device id, the e-mail address and the network surroundings.
      if (makePrivateDir(logs)) logDir_ = logs;
    }
    std::string line = "File log directory: " +
                       QUrl::fromLocalFile(QString::fromStdString(logs)).toString().toStdString();
    const std::string problem = unwritableBecause(logs);
    line +=
        problem.empty() ? ".\n" : " cannot be written (" + problem + "); the logs are not kept.\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  dateOfLastLog_ = clock_();
  Defaults& settings = settingsStore();
  const QVariant date = settings.value(kDateKey);
  if (date.metaType().id() == QMetaType::QDateTime && date.toDateTime().isValid()) {
    dateOfLastLog_ = fromDateTime(date.toDateTime());
  } else {
    settings.setValue(kDateKey, toDateTime(dateOfLastLog_));
  }
  dayOfLastLog_ = dayDateFormatter().format(dateOfLastLog_);
  if (auto number = storedInteger(settings.value(kNumberKey))) {
    number_ = *number;
  } else {
    settings.setValue(kNumberKey, 0);
  }
  if (auto count = storedInteger(settings.value(kCountKey))) {
    // A count below 1 would leave the rotation without files (and divide by zero).
    count_ = std::max<std::int64_t>(*count, 1);
    if (*count < 1) settings.setValue(kCountKey, static_cast<qlonglong>(count_));
  } else {
    settings.setValue(kCountKey, 4);
  }
}

FileLoggerManager::~FileLoggerManager() {
  closeLocked();
}

std::int64_t FileLoggerManager::currentLogFileNumber() const {
  std::lock_guard lock(mutex_);
  return number_;
}

void FileLoggerManager::setCurrentLogFileNumber(std::int64_t number) {
  std::lock_guard lock(mutex_);
  setNumberLocked(number);
}

Clock::time_point FileLoggerManager::dateOfLastLog() const {
  std::lock_guard lock(mutex_);
  return dateOfLastLog_;
}

void FileLoggerManager::setDateOfLastLog(Clock::time_point date) {
  std::lock_guard lock(mutex_);
  setDateLocked(date);
}

std::int64_t FileLoggerManager::numOfLogFiles() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FileLoggerManager::setNumOfLogFiles(std::int64_t count) {
  std::lock_guard lock(mutex_);
  setCountLocked(count);
}

bool FileLoggerManager::hasOpenFile() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void FileLoggerManager::setClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void FileLoggerManager::write(const std::string& message, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  if (!logDir_) return;
  rotateLocked();
  std::string line;
  line.reserve(16 + prefix.size() + message.size());
  line += kMarker;
  line += prefix;
  line += ' ';
  line += message;
  line += '\n';
  if (fd_ < 0) return;
  // The file stays UTF-8 text: one stray byte in a message (a raw SSID, say) would otherwise
  // keep the whole day's file out of the read-back and the mail attachments.
  if (!isAscii(line) && !isValidUtf8(line.data(), line.size()))
    line = QString::fromUtf8(line).toUtf8().toStdString();
  // A failed write (disk full) drops the rest of the line; the next line tries again.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void FileLoggerManager::rotateIfNewDay() {
  std::lock_guard lock(mutex_);
  rotateLocked();
}

void FileLoggerManager::rotateLocked() {
  const Clock::time_point now = clock_();
  if (dayDateFormatter().format(now) != dayOfLastLog_) {
    // A non-negative remainder, so that a negative stored number comes back into range too.
    std::int64_t next = (number_ + 1) % count_;
    if (next < 0) next += count_;
    setNumberLocked(next);
    setDateLocked(now);
  }
  if (fd_ < 0) openLocked();
}

void FileLoggerManager::setNumberLocked(std::int64_t number) {
  number_ = number;
  settingsStore().setValue(kNumberKey, static_cast<qlonglong>(number));
  if (logDir_) {
    removeFileIfExists(filePath(number));
    openLocked();
  }
}

void FileLoggerManager::setDateLocked(Clock::time_point date) {
  dateOfLastLog_ = date;
  dayOfLastLog_ = dayDateFormatter().format(date);
  settingsStore().setValue(kDateKey, toDateTime(date));
}

void FileLoggerManager::setCountLocked(std::int64_t count) {
  // The rotation needs at least one file.
  count = std::max<std::int64_t>(count, 1);
  if (count < count_ && logDir_) keepNewestLocked(count);
  count_ = count;
  settingsStore().setValue(kCountKey, static_cast<qlonglong>(count));
}

void FileLoggerManager::keepNewestLocked(std::int64_t count) {
  // The file of age k (0 today's, 1 the day before ...) is number (n - k) modulo the old count;
  // the newest `count` of them become (m - k) modulo the new one, the older ones go.
  const std::int64_t old = count_;
  const auto modulo = [](std::int64_t a, std::int64_t b) { return (a % b + b) % b; };
  const std::int64_t n = modulo(number_, old);
  const std::int64_t m = std::min(n, count - 1);
  closeLocked();
  for (std::int64_t k = count; k < old; ++k) removeFileIfExists(filePath(modulo(n - k, old)));
  // The days from today back to file 0 keep their numbers or all move down by n - m, the days
  // before them (the top numbers) all by old - count: moved from the lowest number up, none lands
  // on a kept file not yet moved.
  std::vector<std::pair<std::int64_t, std::int64_t>> moves;
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t from = modulo(n - k, old), to = modulo(m - k, count);
    if (from != to) moves.emplace_back(from, to);
  }
  std::sort(moves.begin(), moves.end());
  for (const auto& [from, to] : moves) {
    if (exists(filePath(from))) ::rename(filePath(from).c_str(), filePath(to).c_str());
  }
  number_ = m;
  settingsStore().setValue(kNumberKey, static_cast<qlonglong>(m));
  openLocked();
}

void FileLoggerManager::reset() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

void FileLoggerManager::resetLocked() {
  closeLocked();
  setNumberLocked(0);
  setDateLocked(clock_());
  count_ = 4;
  settingsStore().setValue(kCountKey, 4);
}

void FileLoggerManager::openCurrentLogFile() {
  std::lock_guard lock(mutex_);
  openLocked();
}

void FileLoggerManager::openLocked() {
  if (!logDir_) return;
  const std::string path = filePath(number_);
  // Appending mode puts every write at the file's current end, even when another writer
  // has grown the file meanwhile. Opened without blocking, and only a regular file: a FIFO in its
  // place would hold this thread, and the exit that waits for it, until a reader comes. Only this
  // user's file in this user's folder, no link followed: lines must neither reach another user
  // nor land in a file the link names (a narrowed ~/.bashrc).
  std::string why;
  int fd = -1;
  const int folder = openOwnFolder(*logDir_, &why);
  if (folder < 0) {
    why = "its folder: " + why;
  } else {
    fd = openOwnFileAt(folder, std::to_string(number_) + ".log", O_WRONLY | O_APPEND | O_CREAT,
                       &why);
    ::close(folder);
  }
  if (fd < 0) {
    // A file there that is no log is told, once, not at every line that tries again; a folder
    // that cannot be written was told with the folder.
    if (path != refusedFile_ && (folder < 0 || exists(path))) {
      refusedFile_ = path;
      const std::string line =
          "Log file " + path + " cannot be written (" + why + "); its lines are not kept.\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return;
  }
  refusedFile_.clear();
  closeLocked();
  fd_ = fd;
}

void FileLoggerManager::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FileLoggerManager::filePath(std::int64_t number) const {
  return *logDir_ + "/" + std::to_string(number) + ".log";
}

std::optional<std::vector<std::string>> FileLoggerManager::logFilesUrls() const {
  std::lock_guard lock(mutex_);
  return listLocked();
}

std::optional<std::vector<std::string>> FileLoggerManager::listLocked() const {
  if (!logDir_) return std::nullopt;
  QDir dir(QString::fromStdString(*logDir_));
  if (!dir.exists() || !dir.isReadable()) return std::nullopt;
  const QFileInfoList entries = dir.entryInfoList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  std::vector<std::string> files;
  for (const QFileInfo& entry : entries) {
    // As path extensions go, a name that is only ".log" has none.
    if (entry.suffix() == QLatin1String("log") && entry.fileName() != QLatin1String(".log")) {
      files.push_back(entry.absoluteFilePath().toStdString());
    }
  }
  return files;
}

void FileLoggerManager::deleteAllLogFiles() {
  std::lock_guard lock(mutex_);
  auto files = listLocked();
  if (!files) return;
  for (const auto& file : *files) removeFileIfExists(file);
  resetLocked();
}

std::vector<LogFileRecord> FileLoggerManager::logFilesRecords() const {
  std::int64_t count, number;
  {
    std::lock_guard lock(mutex_);
    if (!logDir_) return {};
    count = count_;
    number = number_;
  }
  std::vector<LogFileRecord> records;
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t n = (number + i) % count;
    if (n < 0) n += count;
    if (auto text = readUtf8File(filePath(n))) {
      auto more = logFileRecords(*text);
      records.insert(records.end(), more.begin(), more.end());
    }
  }
  return records;
}

std::optional<std::string> FileLoggerManager::archivedLogFilesUrl() {
  auto files = logFilesUrls();
  if (!files || files->empty()) {
    std::puts("archivedLogFilesUrl - no log files.");
    std::fflush(stdout);
    return std::nullopt;
  }
  std::string error;
  std::string destination;
  if (!documentsDir_) {
    error = "no documents folder";
  } else {
    destination = *documentsDir_ + "/" + kArchiveName;
    if (auto failure = zipFiles(*files, destination)) error = *failure;
  }
  if (!error.empty()) {
    const std::string line =
        "archivedLogFilesUrl - failed to zip log files with error: " + error + ".\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  return destination;
}

std::optional<std::int64_t> FileLoggerManager::archivedLogFilesSize() {
  auto archive = archivedLogFilesUrl();
  if (!archive) return std::nullopt;
  struct stat info {};
  if (::stat(archive->c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace kestro
