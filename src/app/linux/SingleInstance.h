#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace kestro::app {

// One client per user session. The first launch owns the app id as a well-known name on the
// session bus and serves Activate() there; a later launch finds the name taken, calls Activate()
// on the first and ends. Without a session bus a lock file in the runtime folder stands in for
// the name (then the first cannot be told). Main thread only.
class SingleInstance final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kestro.Kestro.Instance")
public:
  static constexpr const char* kObjectPath = "/org/kestro/Kestro";
  static constexpr const char* kInterface = "org.kestro.Kestro.Instance";

  // `runtimeDir`: where the lock file goes without a bus; empty for the XDG runtime folder.
  SingleInstance(QDBusConnection bus, QString runtimeDir = {}, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first instance (it keeps the name or lock until it ends); false
  // when another one runs. True as well when neither a bus nor a lock file can decide: a
  // client that runs twice is better than none.
  bool claim();
  // The lock file's path, when the lock file decided.
  const QString& lockPath() const { return lockPath_; }
  // A later launch: tells the first instance. `done` runs later on the main thread with
  // whether the first answered.
  void tellFirst(std::function<void(bool answered)> done);

public slots:
  // Called over the bus by a later launch.
  Q_SCRIPTABLE void Activate();

signals:
  // A later launch asked this instance to show itself.
  void activated();

private:
  bool claimLockFile();

  QDBusConnection bus_;
  QString runtimeDir_;
  QString lockPath_;
  int lockFd_ = -1;
  bool ownsName_ = false;
};

}  // namespace kestro::app
