#include "server/RetryAfter.h"

#include <QDateTime>
#include <QString>
#include <algorithm>

#include "records/StringHelpers.h"

namespace kestro {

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
  // Qt reads the numeric zone of RFC 2822 only; an HTTP date names GMT.
  QString date = text;
  if (date.endsWith(QStringLiteral(" GMT")))
    date.replace(date.size() - 3, 3, QStringLiteral("+0000"));
  const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
  if (!when.isValid()) return std::nullopt;
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
  const auto pause = std::chrono::ceil<std::chrono::seconds>(at - now);
  return std::clamp(pause, std::chrono::seconds(0), kLongestRetryAfter);
}

}  // namespace kestro
