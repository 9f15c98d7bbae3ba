#include "records/UserDirs.h"

#include <sys/stat.h>

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "records/Defaults.h"
#include "records/PrivateFiles.h"

namespace kestro {

namespace {
// A user-dirs.dirs holds a line for each of a few folders.
constexpr std::size_t kMaxUserDirsSize = 64 * 1024;

// XDG_DOCUMENTS_DIR of the file's text, read as Qt reads it: the last such line counts, its value
// unquoted, "$HOME" at its start the home folder, a trailing slash dropped. Null when none.
QString documentsValue(const QString& text) {
  static const QRegularExpression line(QStringLiteral("^XDG_(.*)_DIR=(.*)$"));
  QString result;
  for (const QString& each : text.split(QLatin1Char('\n'))) {
    QString row = each;
    if (row.endsWith(QLatin1Char('\r'))) row.chop(1);
    const QRegularExpressionMatch match = line.match(row);
    if (!match.hasMatch() || match.capturedView(1) != QLatin1String("DOCUMENTS")) continue;
    QStringView value = match.capturedView(2);
    if (value.size() > 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
      value = value.mid(1, value.size() - 2);
    }
    result = value.startsWith(QLatin1String("$HOME")) ? QDir::homePath() + value.mid(5).toString()
                                                      : value.toString();
    if (result.size() > 1 && result.endsWith(u'/')) result.chop(1);
  }
  return result;
}
}  // namespace

std::string documentsFolder(std::string* why) {
  const std::string file = userConfigFolder() + "/user-dirs.dirs";
  QString folder;
  struct stat there {};
  // Qt would open it whatever it is, and read it whole; here a FIFO or a huge file is left unread.
  if (::lstat(file.c_str(), &there) == 0) {
    std::string problem;
    if (auto text = readRegularFile(file, &problem, nullptr, kMaxUserDirsSize)) {
      folder =
          documentsValue(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())));
    } else if (why) {
      *why = file + " is not read (" + problem + ")";
    }
  }
  if (folder.isNull()) folder = QDir::homePath() + QStringLiteral("/Documents");
  return QDir::cleanPath(folder).toStdString();
}

}  // namespace kestro
