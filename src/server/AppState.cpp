#include "server/AppState.h"

#include <QLocale>
#include <algorithm>

#include "logging/KestroLogger.h"
#include "server/RetryAfter.h"

namespace kestro {

AppState& AppState::shared() {
  // Never released: the snooze timer must not outlive the event loop's teardown.
  static AppState* instance = new AppState();
  return *instance;
}

AppState::AppState() = default;

std::chrono::milliseconds AppState::loginWait(BootClock::time_point now) const {
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(loginNotBefore - now),
                    std::chrono::milliseconds(0), std::chrono::milliseconds(kLongestRetryAfter));
}

void AppState::snoozeFor(std::int64_t hours) {
  std::int64_t seconds = 0;
  snoozeUntil.reset();
  if (!__builtin_mul_overflow(hours, std::int64_t{3600}, &seconds)) {
    QDateTime until = now().addSecs(seconds);
    if (until.isValid()) snoozeUntil = until;
  }
  if (!snoozeUntil) {
    KLOG_WARN("snoozeFor(hours:)", "Snooze until not set, cannot schedule timer");
    return;
  }
  // A new snooze replaces the running one, timer included, so the earlier timer cannot end the
  // new snooze before its time.
  snoozeTimer = std::make_unique<QTimer>();
  snoozeTimer->setSingleShot(true);
  QObject::connect(snoozeTimer.get(), &QTimer::timeout, [this] {
    // A snooze longer than one timer interval can hold is re-armed until its end is reached.
    if (snoozeUntil && now() < *snoozeUntil) {
      armSnoozeTimer();
      return;
    }
    KLOG_INFO("snoozeFor(hours:)", "Snooze timer expired");
    snoozeUntil.reset();
  });
  armSnoozeTimer();
}

void AppState::armSnoozeTimer() {
  constexpr qint64 longestInterval = 24 * 3600 * 1000;
  qint64 ms = snoozeUntil ? now().msecsTo(*snoozeUntil) : 0;
  snoozeTimer->start(int(std::clamp<qint64>(ms, 0, longestInterval)));
}

std::string AppState::snoozeUntilText() const {
  if (!snoozeUntil) return "";
  return QLocale().toString(snoozeUntil->toLocalTime().time(), "h:mm AP").toStdString();
}

}  // namespace kestro
