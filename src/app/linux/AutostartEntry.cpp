#include "app/linux/AutostartEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "app/linux/AppId.h"
#include "logging/KestroLogger.h"
#include "records/Defaults.h"
#include "records/PrivateFiles.h"

namespace kestro::app {

namespace {
const QString kFileName = QString(kAppId) + ".desktop";
constexpr std::size_t kMaxEntrySize = 64 * 1024;

QString envOr(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? fallback : value;
}

// What the [Desktop Entry] group of an entry says about starting.
struct EntryKeys {
  bool readable = false;
  bool hidden = false;    // Hidden=true
  bool disabled = false;  // X-GNOME-Autostart-enabled=false
  bool hasExec = false;   // a non-empty Exec value
};

EntryKeys readEntry(const QString& path) {
  EntryKeys keys;
  // Opened without blocking, and read only when it is a regular file: a FIFO in its place would
  // hold the main thread until a writer comes. A desktop entry is a few KiB; one far larger is
  // not read (a sparse gigabyte costs nothing to make but all of it to read).
  std::string why;
  const auto text = readRegularFile(path.toStdString(), &why, nullptr, kMaxEntrySize);
  if (!text) {
    if (QFileInfo(path).exists()) {
      KLOG_WARN("addLoginItem()", "Could not read " + path.toStdString() + ": " + why);
    }
    return keys;
  }
  keys.readable = true;
  const QByteArray bytes =
      QByteArray::fromRawData(text->data(), static_cast<qsizetype>(text->size()));
  QTextStream in(bytes);
  bool inMainGroup = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup || line.startsWith('#')) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == "Hidden" && value == "true") keys.hidden = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") keys.disabled = true;
    if (key == "Exec" && !value.isEmpty()) keys.hasExec = true;
  }
  return keys;
}

// Whether the session would start the entry's program.
bool entryIsActive(const QString& path) {
  const EntryKeys keys = readEntry(path);
  return keys.readable && !keys.hidden && !keys.disabled && keys.hasExec;
}

// Narrows the open file to 0644 at most: QSaveFile gives a new one the umask's mode, or the
// mode of the entry it replaces.
bool withoutWriteForOthers(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && ::fchmod(fd, info.st_mode & 0644) == 0;
}

// An Exec argument quoted by the Exec key's own rules for desktop entries, then escaped as a string
// value (backslashes doubled).
QString execArgument(const QString& path) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString arg = path;
  arg.replace('%', "%%");
  if (std::any_of(arg.begin(), arg.end(), [](QChar c) { return reserved.contains(c); })) {
    QString quoted;
    for (QChar c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = '"' + quoted + '"';
  }
  arg.replace('\\', "\\\\");
  return arg;
}
}  // namespace

AutostartEntry::AutostartEntry(QString executable) : executable_(std::move(executable)) {}

QString AutostartEntry::userEntryPath() {
  return QString::fromStdString(userConfigFolder()) + "/autostart/" + kFileName;
}

QStringList AutostartEntry::systemEntryPaths() {
  QStringList paths;
  for (const QString& dir : envOr("XDG_CONFIG_DIRS", "/etc/xdg").split(':', Qt::SkipEmptyParts)) {
    // The XDG rules ignore a relative one.
    if (QDir::isAbsolutePath(dir)) paths << dir + "/autostart/" + kFileName;
  }
  return paths;
}

QString AutostartEntry::entryText(const QString& executable) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Kestro\n"
             "Comment=Keeps the E911 location service informed of where this computer is\n"
             "Exec=%1\n"
             "Icon=%2\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(execArgument(executable), QString(kAppIconName));
}

bool AutostartEntry::isEnabled() const {
  const QString user = userEntryPath();
  if (QFileInfo::exists(user)) return entryIsActive(user);
  for (const QString& path : systemEntryPaths()) {
    // The first one found is the one the session reads.
    if (QFileInfo::exists(path)) return entryIsActive(path);
  }
  return false;
}

bool AutostartEntry::isDisabledByUser() const {
  const QString user = userEntryPath();
  if (!QFileInfo::exists(user)) return false;
  const EntryKeys keys = readEntry(user);
  return keys.hidden || keys.disabled;
}

bool AutostartEntry::enable() {
  const QString path = userEntryPath();
  // Whatever stands in the entry's place that is no file (a FIFO, a folder) is left as it is.
  struct stat there {};
  if (::lstat(QFile::encodeName(path).constData(), &there) == 0 && !S_ISREG(there.st_mode) &&
      !S_ISLNK(there.st_mode)) {
    KLOG_WARN("addLoginItem()", "Could not write " + path.toStdString() + ": it is " +
                                    fileKind(there.st_mode) + ", not a regular file");
    return false;
  }
  // Nor is one too large to be read: whether the user switched it off cannot be told.
  if (::stat(QFile::encodeName(path).constData(), &there) == 0 && S_ISREG(there.st_mode) &&
      static_cast<std::uintmax_t>(there.st_size) > kMaxEntrySize) {
    KLOG_WARN("addLoginItem()", "Could not write " + path.toStdString() + ": it is larger than " +
                                    std::to_string(kMaxEntrySize) + " bytes, left as it is");
    return false;
  }
  // What runs at every login is writable by this user alone, whatever the umask: a folder made
  // here 0755 at most, the entry 0644 at most.
  if (!makeDir(QFileInfo(path).absolutePath().toStdString())) {
    KLOG_WARN("addLoginItem()", "Could not create the autostart folder for " + path.toStdString());
    return false;
  }
  // Unbuffered, so that a failed write (a full disk) fails here: a buffered one fails only while
  // the commit flushes, which then still puts an empty file in place.
  QSaveFile file(path);
  const QByteArray text = entryText(executable_).toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered) ||
      !withoutWriteForOthers(file.handle()) || file.write(text) != text.size()) {
    KLOG_WARN("addLoginItem()",
              "Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    KLOG_WARN("addLoginItem()",
              "Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    return false;
  }
  return true;
}

}  // namespace kestro::app
