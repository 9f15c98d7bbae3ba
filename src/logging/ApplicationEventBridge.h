#pragma once

#include <QObject>

#include "logging/ApplicationCallbackLogger.h"

namespace kestro {

// Posts application notifications from the Qt application's own signals. Works with a
// QCoreApplication (only about-to-quit and the end of launching have a source there) and picks
// up state and screen signals of a QGuiApplication by name, so this library needs no Qt GUI.
class ApplicationEventBridge : public QObject {
  Q_OBJECT
public:
  // `application` is the object whose signals are observed (the application itself in the
  // system, a stand-in in tests).
  ApplicationEventBridge(QObject* application, ApplicationNotificationCenter& center);

  // Installs one bridge on the running Qt application, once per process; does nothing when no
  // application object exists yet.
  static void installOnApplication();

private slots:
  void onStateChanged(Qt::ApplicationState state);
  void onScreensChanged();
  void onAboutToQuit();

private:
  void connectIfPresent(QObject* application, const char* signal, const char* slot);

  ApplicationNotificationCenter& center_;
  Qt::ApplicationState state_ = Qt::ApplicationInactive;
};

}  // namespace kestro
