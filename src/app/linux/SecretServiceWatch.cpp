#define KESTRO_LOG_SOURCE "SecretServiceWatch"

#include "app/linux/SecretServiceWatch.h"

#include <QDBusServiceWatcher>
#include <QTimer>

#include "logging/KestroLogger.h"

namespace kestro::app {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";
constexpr std::chrono::seconds kSettleTime{1};

}  // namespace

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed, QDBusConnection bus,
                                       QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  auto* watcher =
      new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForRegistration, this);
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    KLOG_INFO("init()", std::string("The Secret Service appeared on the session bus"));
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
