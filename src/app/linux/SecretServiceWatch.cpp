#define KESTRO_LOG_SOURCE "SecretServiceWatch"

#include "app/linux/SecretServiceWatch.h"

#include <QDBusServiceWatcher>

#include "logging/KestroLogger.h"
#include "server/KWalletStore.h"
#include "server/KeychainUtils.h"

namespace kestro::app {

namespace {

constexpr char kService[] = "org.freedesktop.secrets";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
// A burst is told once it has been quiet this long; this also gives a daemon that has just taken
// its name the moment it needs to load and unlock its keyrings.
constexpr std::chrono::seconds kQuietTime{1};
// A burst that never quietens is told after this long all the same.
constexpr std::chrono::seconds kLongestBurst{5};

}  // namespace

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed, QDBusConnection bus,
                                       QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  quiet_.setSingleShot(true);
  quiet_.setInterval(kQuietTime);
  connect(&quiet_, &QTimer::timeout, this, [this] {
    burst_.invalidate();
    if (changed_) changed_();
  });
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
            collectionChanged();
          });
  // gnome-keyring tells the first unlock of a keyring it loaded locked only with CollectionChanged
  // and ItemChanged; KWallet's facade and password managers tell theirs with CollectionChanged.
  // What is told next looks at the collections' Locked first and never searches a locked one.
  for (const char* member : {"CollectionCreated", "CollectionDeleted", "CollectionChanged"}) {
    bus.connect(kService, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", member,
                this, SLOT(collectionChanged()));
  }
  // Any path: items and a collection's properties are told on the collection's own object.
  for (const char* member : {"ItemDeleted", "ItemChanged"}) {
    bus.connect(kService, QString(), kCollectionInterface, member, this, SLOT(collectionChanged()));
  }
  // Where the secret lives in KWallet, its own API tells of its wallet opening.
  if (keychainInKWallet()) new kwallet::Watch([this] { collectionChanged(); }, this);
  bus.connect(kService, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
              SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void SecretServiceWatch::collectionChanged() {
  if (!burst_.isValid()) burst_.start();
  // A burst that goes on is not put off for ever.
  if (quiet_.isActive() && burst_.hasExpired(std::chrono::milliseconds(kLongestBurst).count())) {
    return;
  }
  quiet_.start();
}

void SecretServiceWatch::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                           const QStringList&) {
  // An unlock; a lock loses nothing, and a changed item list is told by ItemDeleted.
  const auto locked = changed.find(QStringLiteral("Locked"));
  if (interface == kCollectionInterface && locked != changed.end() && !locked->toBool()) {
    collectionChanged();
  }
}

std::function<void(std::function<void()>)> SecretServiceWatch::hookFor(QObject& context) {
  return [&context](std::function<void()> changed) {
    new SecretServiceWatch(std::move(changed), QDBusConnection::sessionBus(), &context);
  };
}

}  // namespace kestro::app
