#include "app/linux/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "app/linux/AppId.h"
#include "logging/KestroLogger.h"

namespace kestro::app {

namespace {
const QString kFileName = QString(kAppId) + ".desktop";

QString envOr(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? fallback : value;
}

// Whether an entry asks to be started: not Hidden=true and not X-GNOME-Autostart-enabled=false
// in its [Desktop Entry] group.
bool entryIsActive(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QTextStream in(&file);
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
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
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
  return envOr("XDG_CONFIG_HOME", QDir::homePath() + "/.config") + "/autostart/" + kFileName;
}

QStringList AutostartEntry::systemEntryPaths() {
  QStringList paths;
  for (const QString& dir : envOr("XDG_CONFIG_DIRS", "/etc/xdg").split(':', Qt::SkipEmptyParts)) {
    paths << dir + "/autostart/" + kFileName;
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

void AutostartEntry::enable() {
  const QString path = userEntryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    KLOG_WARN("addLoginItem()", "Could not create the autostart folder for " + path.toStdString());
    return;
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
      file.write(entryText(executable_).toUtf8()) < 0 || !file.commit()) {
    KLOG_WARN("addLoginItem()",
              "Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
  }
}

}  // namespace kestro::app
