#include "records/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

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

std::unique_ptr<QSettings> openForWriting(const std::string& iniPath) {
  auto settings = open(iniPath);
  makePrivateFileAndFolder(QFileInfo(settings->fileName()).absoluteFilePath().toStdString());
  return settings;
}

// A write is checked where it happens: a settings file that cannot be written would otherwise
// lose the value at the next start without a word.
bool written(QSettings& settings) {
  settings.sync();
  return settings.status() != QSettings::AccessError;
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
  if (unreadable()) return false;
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), qs(value));
  return written(*settings);
}

bool Defaults::setInteger(std::string_view key, std::int64_t value) {
  if (unreadable()) return false;
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), QVariant::fromValue(static_cast<qlonglong>(value)));
  return written(*settings);
}

bool Defaults::setBool(std::string_view key, bool value) {
  if (unreadable()) return false;
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), value);
  return written(*settings);
}

bool Defaults::removeObject(std::string_view key) {
  if (unreadable()) return false;
  auto settings = openForWriting(iniPath_);
  settings->remove(qs(key));
  return written(*settings);
}

std::string Defaults::path() const {
  std::lock_guard lock(mutex_);
  // Found once, without a QSettings on a given file: opening one reads it (see storedText).
  if (path_.empty()) {
    path_ = iniPath_.empty()
                ? open(iniPath_)->fileName().toStdString()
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

Defaults& defaults() {
  static Defaults store;
  return store;
}

void registerDefaults() {
  defaults().registerDefaults({{"lldpTimeput", std::int64_t{0}}, {"logsEnabled", false}});
}

}  // namespace kestro
