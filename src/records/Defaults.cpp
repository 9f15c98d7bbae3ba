#include "records/Defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QString>
#include <QSysInfo>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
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

// The file alone: QSettings opened by an organisation's and application's names would also read
// the organisation's file and the system's (XDG_CONFIG_DIRS), which this client never wrote; one
// of them that cannot be read would fail every write, and a FIFO there would block the opening.
std::unique_ptr<QSettings> open(const std::string& file) {
  auto settings = std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat);
  settings->setFallbacksEnabled(false);
  return settings;
}

// The user's INI store of "kestro", "kestro", in the config folder, where QSettings would keep it.
std::string standardPath() {
  const QString folder = QString::fromStdString(userConfigFolder());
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

// QLockFile's rule for a lock nobody holds any more: the process it names is gone from this host,
// or it is older than its stale time (30 seconds). Its contents are read only when `readable`: a
// regular file this user can read.
bool staleLock(const std::string& lock, bool readable) {
  QLockFile probe(QString::fromStdString(lock));
  qint64 pid = 0;
  QString host;
  QString app;
  if (readable && probe.getLockInfo(&pid, &host, &app) && pid > 0 &&
      (host.isEmpty() || host == QSysInfo::machineHostName()) &&
      ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return true;
  }
  struct stat info {};
  if (::stat(lock.c_str(), &info) != 0) return false;
  const auto age =
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
  const std::chrono::milliseconds staleTime(probe.staleLockTime());
  return age > staleTime || -age > staleTime;
}

// The files QLockFile opens for "<file>.lock" before it can take it: the lock itself, read to tell
// whether it is stale, and while it is there "<lock>.rmlock", which guards a stale lock's removal
// and is judged alike, and so on. A FIFO among them would block that open without end; anything
// else that is no regular file this user can read keeps a stale lock there for good. Why the lock
// cannot be taken now; absent when QLockFile may go on.
std::optional<std::string> lockCompanionRefusal(const std::string& lock) {
  constexpr int kDepth = 8;  // deeper than any left-over chain
  std::string at = lock;
  for (int depth = 0; depth < kDepth; ++depth, at += ".rmlock") {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::nullopt;  // nothing further is opened
    std::string why;
    if (!S_ISREG(info.st_mode)) {
      if (at == lock) return "its lock file " + lock + " is " + fileKind(info.st_mode);
      why = at + " is " + fileKind(info.st_mode);
    } else {
      const int fd = openRegularFile(at, O_RDONLY | O_NOFOLLOW, &why);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      if (at != lock) why = at + " cannot be read: " + why;
    }
    if (staleLock(lock, at != lock)) {
      return "its lock file " + lock + " is stale and cannot be removed (" + why + ")";
    }
    // Not stale yet: QLockFile opens nothing more while it waits for the holder.
    if (at == lock) return "its lock file " + lock + " cannot be read (" + why + ")";
    return "another program holds its lock file " + lock;
  }
  return "its lock file " + lock + " is stale and cannot be removed (" + at + " is there)";
}

// Why QLockFile could not remove a stale lock, as far as the file system tells.
std::string staleLockKept(const std::string& lock) {
  const std::string folder = std::filesystem::path(lock).parent_path().string();
  std::string why;
  const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      why = " (the folder " + folder + ": " + std::generic_category().message(errno) + ")";
    }
  } else {
    why = " (" + std::generic_category().message(errno) + ")";
  }
  return "its lock file " + lock + " is stale and cannot be removed" + why;
}

// QSettings writes under "<file>.lock", which it waits for without end: a folder or a FIFO in its
// place or in a companion's, or a holder that never lets go, would hang the client. The lock is
// taken here first, for a while at most, and let go just before QSettings takes it. Why the write
// must not go on; absent when it may. Called under writeMutex().
std::optional<std::string> lockRefusal(const std::string& file, std::chrono::milliseconds wait) {
  const std::string lock = file + ".lock";
  if (auto why = lockCompanionRefusal(lock)) return why;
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
  // QLockFile removes a stale lock it can: one still there is kept by the file system.
  if (lockCompanionRefusal(lock) == std::nullopt && staleLock(lock, true)) {
    return staleLockKept(lock);
  }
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

// QSettings reads a file again only when its size or modification time changed; an edit that
// keeps the size and puts the old time back (cp -p, rsync -t, a restore) would be undone by the
// next write, which puts the copy it holds over the file. What the file was when last seen here
// (its inode, change time and the rest) tells such an edit, and a write makes QSettings see it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // in nanoseconds
  std::int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::optional<FileStamp> stampOf(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

// Per file, process-wide, as QSettings keeps its copies.
std::mutex seenMutex;
std::map<std::string, FileStamp, std::less<>> seenStamps;

// After QSettings read or wrote the file: `always` after a write; after a read only the first
// time, since QSettings reads it again only for a change of size or time.
void noteSeen(const std::string& file, bool always) {
  const auto stamp = stampOf(file);
  std::lock_guard lock(seenMutex);
  if (!stamp) {
    seenStamps.erase(file);
  } else if (always || !seenStamps.contains(file)) {
    seenStamps.insert_or_assign(file, *stamp);
  }
}

// Before a write: a file changed since it was last seen gets a new modification time, a
// millisecond apart from its own at least (QSettings compares milliseconds), so that QSettings
// reads it before it writes. The write changes that time anyway.
void makeChangeSeen(const std::string& file) {
  const auto stamp = stampOf(file);
  {
    std::lock_guard lock(seenMutex);
    const auto seen = seenStamps.find(file);
    if (!stamp || seen == seenStamps.end() || seen->second == *stamp) return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kMillisecond = 1000000;
  std::int64_t modified = nanoseconds(now);
  if (modified / kMillisecond == stamp->modified / kMillisecond) {
    modified = (stamp->modified / kMillisecond + 1) * kMillisecond;
  }
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified / 1000000000);
  times[1].tv_nsec = static_cast<long>(modified % 1000000000);
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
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
  const QVariant value = open(path())->value(qs(key));
  noteSeen(path(), false);
  if (!value.isValid()) return std::nullopt;
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',').toStdString();
  return value.toString().toStdString();
}

bool Defaults::hasStoredValue(std::string_view key) const {
  if (unreadable()) return false;
  const bool stored = open(path())->contains(qs(key));
  noteSeen(path(), false);
  return stored;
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
  QVariant stored = open(path())->value(qs(key));
  noteSeen(path(), false);
  return stored;
}

bool Defaults::setValue(std::string_view key, const QVariant& value) {
  return write(key, &value);
}

bool Defaults::write(std::string_view key, const QVariant* value) {
  if (judgedUnreadable()) return false;
  const std::string file = path();
  std::lock_guard writing(writeMutex());
  makeChangeSeen(file);
  makePrivateFileAndFolder(file);
  auto settings = open(file);
  struct Seen {
    const std::string& file;
    ~Seen() { noteSeen(file, true); }
  } seen{file};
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
  if (!S_ISREG(info.st_mode)) return "it is " + fileKind(info.st_mode) + ", not a regular file";
  // Opened and read as QSettings will: the mode alone does not tell (owner, ACLs, capabilities).
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return why(errno);
  char byte = 0;
  const bool read = ::read(fd, &byte, 1) >= 0;
  const int error = errno;
  // QSettings reads the whole file into memory, and parses it on the thread that asks.
  struct stat opened {};
  const bool statted = ::fstat(fd, &opened) == 0;
  const int statError = errno;
  ::close(fd);
  if (!read) return why(error);
  if (!statted) return why(statError);
  if (opened.st_size > kMaxFileSize) {
    return "it holds " + std::to_string(opened.st_size) +
           " bytes, more than a settings file is read to (" + std::to_string(kMaxFileSize >> 20) +
           " MiB)";
  }
  return std::nullopt;
}

void Defaults::setJudgement(Judgement judgement) {
  std::lock_guard lock(mutex_);
  judgement_ = std::move(judgement);
}

std::optional<std::string> Defaults::judgedUnreadable() const {
  if (auto why = unreadable()) return why;
  Judgement judgement;
  {
    std::lock_guard lock(mutex_);
    judgement = judgement_;
  }
  if (judgement) return judgement();
  return std::nullopt;
}

std::string Defaults::writeFailure() const {
  if (auto why = judgedUnreadable()) return "it cannot be read: " + *why;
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
  // A file where a folder would be (XDG_CONFIG_HOME or HOME naming one): nothing can be made in it.
  if (::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return folder.string() + " is not a folder";
  }
  if (auto why = folderRefusal(folder.string(), size)) return *why;
  return "the file system refused the write without saying why";
}

std::string userConfigFolder() {
  const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!config.isEmpty() && QDir::isAbsolutePath(config)) return config.toStdString();
  return (QDir::homePath() + QStringLiteral("/.config")).toStdString();
}

Defaults& defaults() {
  static Defaults store;
  return store;
}

void registerDefaults() {
  defaults().registerDefaults({{"lldpTimeput", std::int64_t{0}}, {"logsEnabled", false}});
}

}  // namespace kestro
