#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <QLocale>
#include <QString>

namespace kestro {

using Clock = std::chrono::system_clock;

// Local wall-clock formatting with the user's locale as it was when the formatter was made.
// Safe on several threads; remembers the last second it formatted, since sinks ask for the same
// second over and over.
class DateFormatter {
public:
  explicit DateFormatter(QString format);
  std::string format(Clock::time_point time) const;

private:
  QLocale locale_;
  QString format_;
  mutable std::mutex mutex_;
  mutable long long cachedSecond_ = 0;
  mutable bool cacheValid_ = false;
  mutable std::string cached_;
};

// "yyyy-MM-dd HH:mm:ss", used by every line prefix.
const DateFormatter& lineDateFormatter();
// "yyyy-MM-dd", used by the file sink's day test.
const DateFormatter& dayDateFormatter();

}  // namespace kestro
