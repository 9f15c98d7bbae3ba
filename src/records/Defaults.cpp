#include "records/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "records/PrivateFiles.h"

namespace kestro {

namespace {

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Integer reading of a stored text: leading white space, an optional sign and digits; a
// decimal number is truncated; anything else is 0.
std::int64_t textToInteger(const std::string& text) {
  const QString t = QString::fromStdString(text).trimmed();
  bool ok = false;
  const qlonglong whole = t.toLongLong(&ok);
  if (ok) return whole;
  const double d = t.toDouble(&ok);
  if (ok && std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  if (t.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) return 1;
  return 0;
}

bool textToBool(const std::string& text) {
  const QString t = QString::fromStdString(text).trimmed();
  if (t.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0 ||
      t.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0)
    return true;
  return textToInteger(text) != 0;
}

}  // namespace

Defaults::Defaults() = default;

Defaults::Defaults(std::string iniPath) : iniPath_(std::move(iniPath)) {}

void Defaults::registerDefaults(const std::map<std::string, Value, std::less<>>& values) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values) registered_.insert_or_assign(key, value);
}

std::optional<Defaults::Value> Defaults::registered(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = registered_.find(key);
  if (it == registered_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::unique_ptr<QSettings> open(const std::string& iniPath) {
  if (iniPath.empty())
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("kestro"), QStringLiteral("kestro"));
  return std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat);
}

// The file QSettings opens for the user's INI store of "kestro", "kestro": in the XDG config
// folder, as Qt finds it on Linux.
std::string standardPath() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return QFileInfo(folder + QStringLiteral("/kestro/kestro.ini")).absoluteFilePath().toStdString();
}

// A write is checked where it happens: a settings file that cannot be written would otherwise
// lose the value at the next start without a word.
bool written(QSettings& settings) {
  settings.sync();
  return settings.status() != QSettings::AccessError;
}

std::string message(int error) {
  return std::generic_category().message(error);
}

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "no regular file";
}

// How long a write waits for the file's lock, and how long after such a wait timed out the
// writes that follow do not wait again: a few writes in a row must not hold the main thread.
constexpr std::chrono::milliseconds kLockWait{1000};
constexpr std::chrono::seconds kLockWaitSpared{10};

// Guards the lock taking of this process and the time a wait last timed out: the lock this
// process holds for one thread would make another thread's QSettings wait for it.
std::mutex& writeMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::chrono::steady_clock::time_point> lockWaitTimedOut;

// QSettings writes under "<file>.lock", which it waits for without end: a folder or a FIFO in its
// place, or a holder that never lets go, would hang the client. The lock is taken here first, for
// a while at most, and let go just before QSettings takes it. Why the write must not go on; absent
// when it may. Called under writeMutex().
std::optional<std::string> lockRefusal(const std::string& file, std::chrono::milliseconds wait) {
  const std::string lock = file + ".lock";
  struct stat info {};
  if (::lstat(lock.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // QLockFile would read it to tell whether it is stale, or never manage to remove it.
    return "its lock file " + lock + " is " + kindOf(info.st_mode);
  }
  const auto now = std::chrono::steady_clock::now();
  if (lockWaitTimedOut && now - *lockWaitTimedOut < kLockWaitSpared) {
    wait = std::chrono::milliseconds(0);
  }
  QLockFile lockFile(QString::fromStdString(lock));
  if (lockFile.tryLock(wait)) {
    lockFile.unlock();
    return std::nullopt;
  }
  if (lockFile.error() != QLockFile::LockFailedError) {
    // It cannot be made (a read-only or missing folder): QSettings fails alike, at once.
    return std::nullopt;
  }
  if (wait > std::chrono::milliseconds(0)) lockWaitTimedOut = now;
  return "another program holds its lock file " + lock;
}

// A link on the file's path whose target is not there (a drive mounted late): the file or a
// folder is missing, and a write cannot make it.
std::optional<std::string> missingLink(const std::string& file) {
  const std::filesystem::path own(file);
  for (std::filesystem::path at = own; at.has_relative_path(); at = at.parent_path()) {
    struct stat info {};
    // Everything above a path that resolves resolves too.
    if (::stat(at.c_str(), &info) == 0) return std::nullopt;
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
    const std::string to = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
    const std::string which = at == own                 ? std::string("it")
                              : at == own.parent_path() ? "its folder " + at.string()
                                                        : "the folder " + at.string();
    return which + " is a link to " + to + ", which is not there";
  }
  return std::nullopt;
}

std::string diskFull(int error) {
  return error == EDQUOT ? "this user's disk quota is used up" : "the disk is full";
}

// What a new file in the folder meets: QSettings writes the file anew and puts it in the old
// one's place. An unnamed file, gone when closed.
std::optional<std::string> folderRefusal(const std::string& folder, off_t size) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      return "the folder " + folder + " does not let this user write (" + message(error) + ")";
    }
    if (error == EROFS) return "the folder " + folder + " is on a read-only file system";
    if (error == ENOSPC || error == EDQUOT) return diskFull(error);
    return std::nullopt;  // no unnamed files there: nothing more to learn this way
  }
  const std::vector<char> block(static_cast<std::size_t>(size) + 4096, '\n');
  const ssize_t written = ::write(fd, block.data(), block.size());
  const int error = errno;
  ::close(fd);
  if (written < 0 && (error == ENOSPC || error == EDQUOT)) return diskFull(error);
  if (written >= 0 && static_cast<std::size_t>(written) < block.size()) return diskFull(ENOSPC);
  return std::nullopt;
}

std::string textOf(const Defaults::Value& value) {
  if (auto s = std::get_if<std::string>(&value)) return *s;
  if (auto i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return std::get<bool>(value) ? "true" : "false";
}

}  // namespace

std::optional<std::string> Defaults::storedText(std::string_view key) const {
  // QSettings keeps a file's values for the process and does not read them again while its size
  // and time stay the same: a look at the file while it cannot be read would empty them for
  // good, and the next write would put that over the file.
  if (unreadable()) return std::nullopt;
  const QVariant value = open(iniPath_)->value(qs(key));
  if (!value.isValid()) return std::nullopt;
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',').toStdString();
  return value.toString().toStdString();
}

bool Defaults::hasStoredValue(std::string_view key) const {
  if (unreadable()) return false;
  return open(iniPath_)->contains(qs(key));
}

std::optional<std::string> Defaults::string(std::string_view key) const {
  if (auto stored = storedText(key)) return stored;
  if (auto value = registered(key)) return textOf(*value);
  return std::nullopt;
}

std::int64_t Defaults::integer(std::string_view key) const {
  if (auto stored = storedText(key)) return textToInteger(*stored);
  if (auto value = registered(key)) {
    if (auto i = std::get_if<std::int64_t>(&*value)) return *i;
    if (auto b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
    return textToInteger(std::get<std::string>(*value));
  }
  return 0;
}

bool Defaults::boolean(std::string_view key) const {
  if (auto stored = storedText(key)) return textToBool(*stored);
  if (auto value = registered(key)) {
    if (auto b = std::get_if<bool>(&*value)) return *b;
    if (auto i = std::get_if<std::int64_t>(&*value)) return *i != 0;
    return textToBool(std::get<std::string>(*value));
  }
  return false;
}

bool Defaults::setString(std::string_view key, std::string_view value) {
  const QVariant text(qs(value));
  return write(key, &text);
}

bool Defaults::setInteger(std::string_view key, std::int64_t value) {
  const QVariant number = QVariant::fromValue(static_cast<qlonglong>(value));
  return write(key, &number);
}

bool Defaults::setBool(std::string_view key, bool value) {
  const QVariant flag(value);
  return write(key, &flag);
}

bool Defaults::removeObject(std::string_view key) {
  return write(key, nullptr);
}

QVariant Defaults::value(std::string_view key) const {
  if (unreadable()) return {};
  return open(iniPath_)->value(qs(key));
}

bool Defaults::setValue(std::string_view key, const QVariant& value) {
  return write(key, &value);
}

bool Defaults::write(std::string_view key, const QVariant* value) {
  if (unreadable()) return false;
  const std::string file = path();
  std::lock_guard writing(writeMutex());
  makePrivateFileAndFolder(file);
  auto settings = open(iniPath_);
  const QString name = qs(key);
  const QVariant before = settings->value(name);
  // The INI file gives back texts: a number or flag read from it is compared as text.
  const bool same =
      !value ? !before.isValid()
      : before.metaType() == value->metaType()
          ? before == *value
          : before.typeId() == QMetaType::QString && before.toString() == value->toString();
  if (same) return true;
  if (lockRefusal(file, kLockWait)) return false;
  if (value) {
    settings->setValue(name, *value);
  } else {
    settings->remove(name);
  }
  if (written(*settings)) return true;
  // Qt keeps a change it could not write for every QSettings on the file in this process, and
  // writes it with the next change that goes through, over whatever the file holds by then.
  if (before.isValid()) {
    settings->setValue(name, before);
  } else {
    settings->remove(name);
  }
  return false;
}

std::string Defaults::path() const {
  std::lock_guard lock(mutex_);
  // Found once, and without a QSettings: opening one reads the file, which unreadable() must look
  // at first.
  if (path_.empty()) {
    path_ = iniPath_.empty()
                ? standardPath()
                : QFileInfo(QString::fromStdString(iniPath_)).absoluteFilePath().toStdString();
  }
  return path_;
}

std::optional<std::string> Defaults::unreadable() const {
  const std::string file = path();
  const auto why = [](int error) { return std::generic_category().message(error); };
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return "a folder on its path cannot be searched (" + why(error) + ")";
  }
  if (S_ISDIR(info.st_mode)) return std::string("a folder stands in its place");
  // Never opened: a FIFO blocks its reader until a writer comes, a device may never answer.
  if (!S_ISREG(info.st_mode)) return "it is " + kindOf(info.st_mode) + ", not a regular file";
  // Opened and read as QSettings will: the mode alone does not tell (owner, ACLs, capabilities).
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return why(errno);
  char byte = 0;
  const bool read = ::read(fd, &byte, 1) >= 0;
  const int error = errno;
  ::close(fd);
  if (!read) return why(error);
  return std::nullopt;
}

std::string Defaults::writeFailure() const {
  if (auto why = unreadable()) return "it cannot be read: " + *why;
  const std::string file = path();
  {
    std::lock_guard writing(writeMutex());
    if (auto why = lockRefusal(file, std::chrono::milliseconds(0))) return *why;
  }
  if (auto why = missingLink(file)) return *why;
  struct stat info {};
  off_t size = 0;
  if (::stat(file.c_str(), &info) == 0) {
    size = info.st_size;
    // QSettings opens the file itself for writing first.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EROFS) return "it is on a read-only file system";
      return "it does not let this user write (" + message(error) + ")";
    }
    ::close(fd);
  }
  // The nearest folder there is: a missing one would be made in it.
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  while (folder.has_relative_path() && ::stat(folder.c_str(), &info) != 0) {
    folder = folder.parent_path();
  }
  if (auto why = folderRefusal(folder.string(), size)) return *why;
  return "the file system refused the write without saying why";
}

Defaults& defaults() {
  static Defaults store;
  return store;
}

void registerDefaults() {
  defaults().registerDefaults({{"lldpTimeput", std::int64_t{0}}, {"logsEnabled", false}});
}

}  // namespace kestro
