#define KESTRO_LOG_SOURCE "SecretServiceWatch"

#include "app/linux/SecretServiceWatch.h"

#include <QDBusServiceWatcher>

#include "logging/KestroLogger.h"

namespace kestro::app {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";

}  // namespace

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed, QDBusConnection bus,
                                       QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  auto* watcher =
      new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForRegistration, this);
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    KLOG_INFO("init()", std::string("The Secret Service appeared on the session bus"));
    if (changed_) changed_();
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
