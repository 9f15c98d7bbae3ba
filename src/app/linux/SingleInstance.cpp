/*
 * Makes sure only one client runs in each user session. claim() exports this object at kObjectPath
 * and then asks for kAppId on the session bus, with no queueing and no replacement. Without a bus,
 * or when that request fails, claimLockFile() uses an exclusive flock on a file in the runtime
 * folder instead. A later launch calls tellFirst(), which reaches Activate() on the first
 * instance, and that emits activated(). The destructor hands back the name and the object, and
 * closing lockFd_ ends the lock.
 */
#include "app/linux/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QStandardPaths>

#include "app/linux/AppId.h"
#include "logging/KestroLogger.h"
#include "records/PrivateFiles.h"

namespace kestro::app {

SingleInstance::SingleInstance(QDBusConnection bus, QString runtimeDir, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), runtimeDir_(std::move(runtimeDir)) {}

SingleInstance::~SingleInstance() {
  // Only the winner registered the name and kept the object, so a losing instance must not
  // unregister them.
  if (ownsName_) {
    bus_.unregisterService(kAppId);
    bus_.unregisterObject(kObjectPath);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::claim() {
  if (!bus_.isConnected()) return claimLockFile();
  // The object first, so that a later launch that finds the name can reach it at once.
  if (!bus_.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
    KLOG_WARN("claim()", "Could not serve " + std::string(kObjectPath) + " on the session bus");
  }
  // Neither queued nor replaceable: a later launch is told no at once.
  const auto reply =
      bus_.interface()->registerService(kAppId, QDBusConnectionInterface::DontQueueService,
                                        QDBusConnectionInterface::DontAllowReplacement);
  // Any valid reply other than ServiceRegistered means another owner holds the name.
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    ownsName_ = true;
    return true;
  }
  // The object was exported only in case this launch won; a loser removes it so it does not answer
  // Activate.
  bus_.unregisterObject(kObjectPath);
  if (!reply.isValid()) {
    KLOG_WARN("claim()", "Could not ask for the name " + std::string(kAppId) + ": " +
                             reply.error().message().toStdString());
    return claimLockFile();
  }
  return false;
}

bool SingleInstance::claimLockFile() {
  QString dir = runtimeDir_;
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // A runtime folder made here is this user's alone, as the session's own is.
  if (dir.isEmpty() || !makeDir(dir.toStdString(), 0700)) {
    KLOG_WARN("claim()", "No runtime folder for the instance lock; running without it");
    // Per claim()'s contract, an undecidable case counts as first.
    return true;
  }
  lockPath_ = dir + "/" + kAppId + ".lock";
  // flock: the kernel drops the lock with the process, so a crash leaves nothing stale.
  lockFd_ = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    KLOG_WARN("claim()", "Could not open " + lockPath_.toStdString() + "; running without it");
    return true;
  }
  // LOCK_NB makes a lock held by another process fail at once with EWOULDBLOCK instead of waiting
  // for it.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(lockFd_);
  lockFd_ = -1;
  if (error == EWOULDBLOCK) return false;
  KLOG_WARN("claim()", "Could not lock " + lockPath_.toStdString() + "; running without it");
  return true;
}

void SingleInstance::tellFirst(std::function<void(bool answered)> done) {
  if (!bus_.isConnected()) {
    // Queued so that done always runs later, as it does on the bus path, and never inside
    // tellFirst itself.
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
    return;
  }
  auto call = QDBusMessage::createMethodCall(kAppId, kObjectPath, kInterface, "Activate");
  // A first instance that does not answer within 5000 ms counts as not answered.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(!watcher->isError());
  });
}

void SingleInstance::Activate() {
  KLOG_INFO("Activate()", "Another launch asked for this instance");
  emit activated();
}

}  // namespace kestro::app
