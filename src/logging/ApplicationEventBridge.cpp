/*
 * Turns the observed application object's signals into posts on an ApplicationNotificationCenter,
 * connecting only the signals that object actually has. installOnApplication builds at most one
 * bridge per process, hands it to the application's thread and ownership, and queues the
 * end-of-launching post for the first turn of the event loop. The state slot keeps the last state
 * it saw and posts the leaving notification before the entering one.
 */
#include "logging/ApplicationEventBridge.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QTimer>

#include <atomic>
#include <utility>

namespace kestro {

ApplicationEventBridge::ApplicationEventBridge(QObject* application,
                                               ApplicationNotificationCenter& center)
    : center_(center) {
  // Direct connections: the application emits on the main thread and posting is thread-safe,
  // whichever thread made this bridge.
  connectIfPresent(application, SIGNAL(applicationStateChanged(Qt::ApplicationState)),
                   SLOT(onStateChanged(Qt::ApplicationState)));
  // All three screen signals feed one argument-less slot, since each change posts the same
  // notification.
  connectIfPresent(application, SIGNAL(screenAdded(QScreen*)), SLOT(onScreensChanged()));
  connectIfPresent(application, SIGNAL(screenRemoved(QScreen*)), SLOT(onScreensChanged()));
  connectIfPresent(application, SIGNAL(primaryScreenChanged(QScreen*)), SLOT(onScreensChanged()));
  connectIfPresent(application, SIGNAL(aboutToQuit()), SLOT(onAboutToQuit()));
}

void ApplicationEventBridge::connectIfPresent(QObject* application, const char* signal,
                                              const char* slot) {
  // SIGNAL() prefixes the signature with a code digit.
  QByteArray signature = QMetaObject::normalizedSignature(signal + 1);
  // A plain QCoreApplication lacks the GUI signals, so they are skipped here rather than left to
  // fail inside connect.
  if (application->metaObject()->indexOfSignal(signature.constData()) < 0) return;
  connect(application, signal, this, slot, Qt::DirectConnection);
}

void ApplicationEventBridge::installOnApplication() {
  static std::atomic<bool> installed{false};
  QCoreApplication* app = QCoreApplication::instance();
  // exchange sets the flag and returns its old value, so only the first caller gets through. A
  // call made before the application exists returns before the flag is touched, so a later call
  // can still install.
  if (app == nullptr || installed.exchange(true)) return;
  auto& center = ApplicationNotificationCenter::defaultCenter();
  auto* bridge = new ApplicationEventBridge(app, center);
  // Lives with the application; parented by hand since it may be made on another thread.
  bridge->moveToThread(app->thread());
  // The parent is set only after the move, because a parent and its child must live on one thread;
  // the application then deletes the bridge along with itself.
  bridge->setParent(app);
  // Launching has finished when the event loop first turns.
  QTimer::singleShot(
      0, app, [&center] { center.post(ApplicationCallbackType::didFinishLaunchingNotification); });
}

void ApplicationEventBridge::onStateChanged(Qt::ApplicationState state) {
  // state_ starts as Inactive, so a first report of Inactive posts nothing.
  const Qt::ApplicationState old = std::exchange(state_, state);
  if (old == state) return;
  // For example, Active to Hidden posts didResignActive and then didHide. Hidden to Active posts
  // didUnhide and then didBecomeActive. Inactive to Suspended posts nothing.
  if (old == Qt::ApplicationActive) {
    center_.post(ApplicationCallbackType::didResignActiveNotification);
  }
  if (old == Qt::ApplicationHidden) center_.post(ApplicationCallbackType::didUnhideNotification);
  if (state == Qt::ApplicationHidden) center_.post(ApplicationCallbackType::didHideNotification);
  if (state == Qt::ApplicationActive) {
    center_.post(ApplicationCallbackType::didBecomeActiveNotification);
  }
}

void ApplicationEventBridge::onScreensChanged() {
  center_.post(ApplicationCallbackType::didChangeScreenParametersNotification);
}

void ApplicationEventBridge::onAboutToQuit() {
  center_.post(ApplicationCallbackType::willTerminateNotification);
}

}  // namespace kestro
