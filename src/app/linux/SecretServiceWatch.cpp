#define KESTRO_LOG_SOURCE "SecretServiceWatch"

#include "app/linux/SecretServiceWatch.h"

#include <QDBusServiceWatcher>
#include <QTimer>

#include "logging/KestroLogger.h"
#include "server/KeychainUtils.h"

namespace kestro::app {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";
constexpr std::chrono::seconds kSettleTime{1};

}  // namespace

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed, QDBusConnection bus,
                                       QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  auto* watcher =
      new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  // A daemon started late, started again after it ended, or replacing the one before (its name
  // then passes from owner to owner without being free).
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            if (newOwner.isEmpty()) return;
            KLOG_INFO("init()", std::string("The Secret Service appeared on the session bus"));
            // What the keychain keeps of the daemon before is of no use with this one.
            forgetSecretServiceConnection();
            // The daemon takes its name before it has loaded and unlocked its keyrings.
            QTimer::singleShot(kSettleTime, this, &SecretServiceWatch::collectionChanged);
          });
  bus.connect(kService, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
              "CollectionChanged", this, SLOT(collectionChanged()));
  // Any path: a collection's Locked property changes on the collection's own object.
  bus.connect(kService, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
              SLOT(collectionChanged()));
}

void SecretServiceWatch::collectionChanged() {
  if (changed_) changed_();
}

std::function<void(std::function<void()>)> SecretServiceWatch::hookFor(QObject& context) {
  return [&context](std::function<void()> changed) {
    new SecretServiceWatch(std::move(changed), QDBusConnection::sessionBus(), &context);
  };
}

}  // namespace kestro::app
