/*
 * Formats time points as local date text with the locale captured at construction, keeping the
 * text of the last whole second under a mutex. Two process-wide formatters, one for line prefixes
 * and one for day keys, are built on first use.
 */
#include "logging/DateFormatters.h"

#include <QDateTime>

namespace kestro {

DateFormatter::DateFormatter(QString format) : locale_(QLocale::system()), format_(format) {}

std::string DateFormatter::format(Clock::time_point time) const {
  // floor rounds toward negative infinity, so a time just before the epoch falls in second -1.
  long long second = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  if (!cacheValid_ || cachedSecond_ != second) {
    QDateTime local = QDateTime::fromSecsSinceEpoch(second, Qt::LocalTime);
    cached_ = locale_.toString(local, format_).toStdString();
    cachedSecond_ = second;
    cacheValid_ = true;
  }
  return cached_;
}

const DateFormatter& lineDateFormatter() {
  // Never destroyed: the logging thread may still format while the process exits.
  static const DateFormatter* formatter = new DateFormatter(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  return *formatter;
}

const DateFormatter& dayDateFormatter() {
  static const DateFormatter* formatter = new DateFormatter(QStringLiteral("yyyy-MM-dd"));
  return *formatter;
}

}  // namespace kestro
