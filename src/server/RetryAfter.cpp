#include "server/RetryAfter.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <algorithm>
#include <cstdint>

#include "records/StringHelpers.h"

namespace kestro {

namespace {

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred one),
// "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850) and "Sun Nov  6 08:49:37 1994" (asctime). Invalid
// when it is none of them. The weekday is not checked. A two-digit year is the latest year with
// those digits at most 50 years after `thisYear`.
QDateTime httpDate(const QString& text, int thisYear) {
  const QStringList parts = text.simplified().split(u' ');
  QDate date;
  QString time;
  if (parts.size() == 6 && parts[5] == QStringLiteral("GMT")) {
    date = QDate::fromString(parts[1] + u' ' + parts[2] + u' ' + parts[3],
                             QStringLiteral("dd MMM yyyy"));
    time = parts[4];
  } else if (parts.size() == 4 && parts[3] == QStringLiteral("GMT")) {
    date = QDate::fromString(parts[1], QStringLiteral("dd-MMM-yy"));
    if (date.isValid()) {
      int year = thisYear - thisYear % 100 + date.year() % 100;
      if (year > thisYear + 50) {
        year -= 100;
      } else if (year <= thisYear - 50) {
        year += 100;
      }
      date = date.addYears(year - date.year());
    }
    time = parts[2];
  } else if (parts.size() == 5) {
    date = QDate::fromString(parts[1] + u' ' + parts[2] + u' ' + parts[4],
                             QStringLiteral("MMM d yyyy"));
    time = parts[3];
  }
  const QTime clock = QTime::fromString(time, QStringLiteral("hh:mm:ss"));
  if (!date.isValid() || !clock.isValid()) return {};
  return QDateTime(date, clock, QTimeZone::utc());
}

}  // namespace

std::optional<std::chrono::seconds> retryAfter(const HttpHeaders& headers,
                                               std::chrono::system_clock::time_point now) {
  auto header = std::find_if(headers.begin(), headers.end(), [](const HttpHeader& h) {
    return equalsIgnoreCase(std::string_view(h.name), std::string_view("Retry-After"));
  });
  if (header == headers.end()) return std::nullopt;
  const QString text = QString::fromStdString(header->value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  const std::string digits = text.toStdString();
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::chrono::seconds(0);
    // Digits beyond the longest pause are not read, so that no count overflows.
    if (digits.size() - first > 9) return kLongestRetryAfter;
    return std::min(std::chrono::seconds(std::stoll(digits.substr(first))), kLongestRetryAfter);
  }
  // Compared in milliseconds: a date centuries ahead would overflow the clock's finer count.
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const QDateTime when =
      httpDate(text, QDateTime::fromMSecsSinceEpoch(nowMs.count(), QTimeZone::utc()).date().year());
  if (!when.isValid()) return std::nullopt;
  const std::int64_t aheadMs = when.toMSecsSinceEpoch() - nowMs.count();
  if (aheadMs <= 0) return std::chrono::seconds(0);
  if (aheadMs >= std::chrono::milliseconds(kLongestRetryAfter).count()) return kLongestRetryAfter;
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(aheadMs));
}

std::string loginWaitText(std::chrono::milliseconds wait) {
  return "Not logging in yet: the server asked for another " +
         std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " seconds";
}

}  // namespace kestro
