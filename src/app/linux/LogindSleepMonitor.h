#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>

#include "app/AppDelegate.h"

namespace kestro::app {

// Sleep and wake from logind's PrepareForSleep on the system bus. While awake it holds a delay
// inhibitor, so the going-to-sleep step runs before the machine suspends; it lets go of it once
// that step ran and takes a new one on wake. Without a system bus or logind it logs that once and
// the computer counts as never asleep. Main thread.
class LogindSleepMonitor : public QObject {
  Q_OBJECT
public:
  using Listener = std::function<void(AppDelegate::SleepEvent)>;

  LogindSleepMonitor(Listener listener, QDBusConnection bus, QObject* parent = nullptr);
  ~LogindSleepMonitor() override;

  // Subscribes, reads PreparingForSleep (a sleep under way is delivered at once) and takes the
  // inhibitor when awake. False when logind cannot be reached.
  bool start();
  bool holdsInhibitor() const { return inhibitor_.isValid(); }

  // What the composition puts into AppDelegate::Hooks::observeSleepAndWake: a monitor on the
  // system bus, owned by the delegate, delivering to its sleepListener().
  static std::function<void()> observerFor(AppDelegate& delegate);

private slots:
  void prepareForSleep(bool start);

private:
  void takeInhibitor();
  void releaseInhibitor();

  Listener listener_;
  QDBusConnection bus_;
  QDBusUnixFileDescriptor inhibitor_;
  bool inhibiting_ = false;  // an Inhibit call is under way
  bool asleep_ = false;
  bool signalSeen_ = false;
};

}  // namespace kestro::app
