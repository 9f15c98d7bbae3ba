#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "DesktopPeers.h"

namespace kestro::test {

// KeePassXC as a desktop user runs it for their Secret Service: its windows on `display`, its
// settings and a new database below `home`, the database's root group exposed on `bus`, no
// confirmation asked for an item read or deleted. It keeps its default of calling up its "Unlock
// Database" dialog when a search of the service meets a locked database.
//
// What this version (2.7.4) does, as measured: a locked database stays listed in the service's
// Collections, its Locked property true and its Items empty, and it hides its items from every
// search; a service search then waits on the dialog, and a dismissed dialog answers it with
// nothing at all. A lock withdraws each item (ItemDeleted) and sends Service.CollectionChanged;
// an unlock sends Service.CollectionChanged only, the items coming back under their old paths.
class KeePassXc : public PeerProcess {
public:
  static constexpr const char* kService = "org.freedesktop.secrets";
  static constexpr const char* kPassword = "database-password";
  static constexpr const char* kDialogTitle = "Unlock Database - KeePassXC";

  // Ready once it serves the database's collection: unlocked as by a password given at start,
  // or locked as when the user has not unlocked it yet. A database already below `home` (from an
  // earlier instance, which saves every change at once) is opened again as it is.
  KeePassXc(const PrivateBus& bus, const QString& display, const QString& home,
            bool unlocked = true);
  ~KeePassXc();

  const QString& database() const { return database_; }
  // The collection's object path: the database file's name ("/org/freedesktop/secrets/
  // collection/keepassxc"); the "default" alias names it too.
  QString collection() const;
  // A connection of this process to the bus; valid while this lives.
  QDBusConnection connection() const;

  // The collection's Locked property, which never calls up a dialog; none when not answered.
  std::optional<bool> locked() const;
  // Locks and unlocks the database through KeePassXC's own D-Bus interface, as its tray menu
  // and a second launch would: no window is shown. Each returns once Locked says so.
  bool lock() const;
  bool unlock() const;

  // The X window id of the unlock dialog, empty while none is shown.
  QString unlockDialog() const;
  // Answers a shown unlock dialog as the user would: with the password, or with Escape. Returns
  // once the dialog is gone.
  bool answerUnlockDialog() const;
  bool closeUnlockDialog() const;

  // The collection's items whose attributes hold all of `attributes` (Collection.SearchItems:
  // never a dialog; nothing while locked).
  QStringList search(const QMap<QString, QString>& attributes) const;
  // An item made as a Secret Service client makes it; its path, empty on failure.
  QString createItem(const QString& label, const QMap<QString, QString>& attributes,
                     const QByteArray& secret) const;
  // The secret of an item of the unlocked database; none when not answered.
  std::optional<QByteArray> secret(const QString& item) const;

private:
  bool makeDatabase(const QString& home);
  bool writeSettings(const QString& home) const;
  bool waitForLocked(bool locked, int timeoutMs = 15000) const;
  bool xdotool(const QStringList& arguments) const;
  // Each step is one xdotool command.
  bool answerWith(const QList<QStringList>& keys) const;
  std::optional<QString> openPlainSession() const;

  QString display_;
  QString database_;
  QString connectionName_;
};

}  // namespace kestro::test
