#include "records/Defaults.h"

#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cmath>
#include <memory>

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
  const QVariant value = open(iniPath_)->value(qs(key));
  if (!value.isValid()) return std::nullopt;
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(',').toStdString();
  return value.toString().toStdString();
}

bool Defaults::hasStoredValue(std::string_view key) const {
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
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), qs(value));
  return written(*settings);
}

bool Defaults::setInteger(std::string_view key, std::int64_t value) {
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), QVariant::fromValue(static_cast<qlonglong>(value)));
  return written(*settings);
}

bool Defaults::setBool(std::string_view key, bool value) {
  auto settings = openForWriting(iniPath_);
  settings->setValue(qs(key), value);
  return written(*settings);
}

bool Defaults::removeObject(std::string_view key) {
  auto settings = openForWriting(iniPath_);
  settings->remove(qs(key));
  return written(*settings);
}

std::string Defaults::path() const {
  return open(iniPath_)->fileName().toStdString();
}

Defaults& defaults() {
  static Defaults store;
  return store;
}

void registerDefaults() {
  defaults().registerDefaults({{"lldpTimeput", std::int64_t{0}}, {"logsEnabled", false}});
}

}  // namespace kestro
