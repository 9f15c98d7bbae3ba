#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <functional>

namespace kestro::app {

// Tells when the Secret Service may have lost the client's item or may take a secret it refused
// before: its name gets an owner on the session bus (started late or again, or replaced by
// another daemon), a collection appears, goes or changes (an unlock of a keyring loaded locked is
// told only so), an item is deleted or changed, or a collection is unlocked; where the secret
// lives in KWallet, also what its own API tells (the wallet opened). A lock comes with the same
// signals as an unlock and is told too; what is told is looked at without prompting. A stored item
// and other property changes are not told. A burst of signals is told once, when it has
// quietened. A new owner is used from then on: the keychain's connection to the one before is
// dropped. Main thread.
class SecretServiceWatch : public QObject {
  Q_OBJECT
public:
  SecretServiceWatch(std::function<void()> changed, QDBusConnection bus, QObject* parent = nullptr);

  // What the composition puts into AppDelegate::Hooks::watchSecretService: a watch on the
  // session bus, owned by `context`.
  static std::function<void(std::function<void()>)> hookFor(QObject& context);

private slots:
  void collectionChanged();
  void propertiesChanged(const QString& interface, const QVariantMap& changed,
                         const QStringList& invalidated);

private:
  std::function<void()> changed_;
  QTimer quiet_;
  QElapsedTimer burst_;
};

}  // namespace kestro::app
