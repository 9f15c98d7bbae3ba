/*
 * Watches logind on the system bus for sleep and wake, passes each to the listener and holds a
 * delay inhibitor while the machine is awake. start() subscribes to PrepareForSleep and then asks
 * for PreparingForSleep asynchronously; that answer either delivers a sleep already under way or
 * takes the first inhibitor. prepareForSleep() lets go of the inhibitor on sleep and takes a new
 * one on wake. signalSeen_, asleep_ and inhibiting_ keep the asynchronous replies from undoing
 * what a signal that arrived earlier already set.
 */
#include "app/linux/LogindSleepMonitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "logging/KestroLogger.h"

namespace kestro::app {

namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

}  // namespace

LogindSleepMonitor::LogindSleepMonitor(Listener listener, QDBusConnection bus, QObject* parent)
    : QObject(parent), listener_(std::move(listener)), bus_(std::move(bus)) {}

LogindSleepMonitor::~LogindSleepMonitor() = default;

std::function<void()> LogindSleepMonitor::observerFor(AppDelegate& delegate) {
  return [&delegate] {
    // The delegate is the parent, so the monitor dies with it and the listener's captured
    // reference to the delegate stays valid for the monitor's whole life.
    auto* monitor = new LogindSleepMonitor(
        [&delegate](AppDelegate::SleepEvent event) { delegate.sleepListener(event); },
        QDBusConnection::systemBus(), &delegate);
    monitor->start();
  };
}

bool LogindSleepMonitor::start() {
  constexpr char label[] = "start()";
  if (!bus_.isConnected()) {
    KLOG_WARN(label, "No system bus, sleep and wake are not followed: " +
                         bus_.lastError().message().toStdString());
    return false;
  }
  // Subscribing before the Get means a signal sent while the Get is under way is still received;
  // the Get reply then defers to it.
  bus_.connect(kService, kPath, kManager, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));

  // A sleep that is already under way: deliver it before anything else happens.
  QDBusMessage get =
      QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  get << QString(kManager) << QString("PreparingForSleep");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, label](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *call;
            if (reply.isError()) {
              KLOG_WARN(label, "logind not reachable, sleep and wake are not followed: " +
                                   reply.error().message().toStdString());
              return;
            }
            // For example, a PrepareForSleep(true) that overtook a reply saying false must not be
            // followed by taking an inhibitor.
            if (signalSeen_) return;  // a signal already told the newer state
            if (reply.value().variant().toBool()) {
              prepareForSleep(true);
            } else {
              takeInhibitor();
            }
          });
  return true;
}

void LogindSleepMonitor::prepareForSleep(bool start) {
  signalSeen_ = true;
  asleep_ = start;
  if (start) {
    if (listener_) listener_(AppDelegate::SleepEvent::willSleep);
    // The going-to-sleep step ran: the machine may suspend now.
    releaseInhibitor();
  } else {
    if (listener_) listener_(AppDelegate::SleepEvent::didWake);
    takeInhibitor();
  }
}

void LogindSleepMonitor::takeInhibitor() {
  // The Get reply and a wake signal may both get here before the first Inhibit answers; the flag
  // keeps this to one call.
  if (inhibitor_.isValid() || inhibiting_) return;
  inhibiting_ = true;
  QDBusMessage inhibit = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
  inhibit << QString("sleep") << QString("Kestro")
          << QString("Reports the location state before the computer sleeps") << QString("delay");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(inhibit), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    inhibiting_ = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
      KLOG_WARN("takeInhibitor()",
                "Sleep is not delayed, no inhibitor: " + reply.error().message().toStdString());
      return;
    }
    // Asleep again before the answer came: holding it now would only delay the next wake's.
    if (!asleep_) inhibitor_ = reply.value();
  });
}

void LogindSleepMonitor::releaseInhibitor() {
  // Dropping the last copy of the descriptor closes it, which is what tells logind the delay is
  // over.
  inhibitor_ = QDBusUnixFileDescriptor();
}

}  // namespace kestro::app
