#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace kestro::app {

// Tells when the Secret Service may take a secret it refused before: its name gets an owner on
// the session bus (started late or again, or replaced by another daemon), or it announces a
// changed collection or a collection's changed properties (an unlock among them). A new owner is
// used from then on: the keychain's connection to the one before is dropped. Main thread.
class SecretServiceWatch : public QObject {
  Q_OBJECT
public:
  SecretServiceWatch(std::function<void()> changed, QDBusConnection bus, QObject* parent = nullptr);

  // What the composition puts into AppDelegate::Hooks::watchSecretService: a watch on the
  // session bus, owned by `context`.
  static std::function<void(std::function<void()>)> hookFor(QObject& context);

private slots:
  void collectionChanged();

private:
  std::function<void()> changed_;
};

}  // namespace kestro::app
