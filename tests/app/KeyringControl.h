/*
 * Test helpers that act on the session's secret store the way the desktop would: deleting the
 * client's stored secret through QKeychain, and locking and unlocking the login collection through
 * Secret Service calls on D-Bus. Each helper blocks until its step has finished. A failed step
 * ends only the helper with a fatal gtest failure, so callers must check HasFatalFailure before
 * relying on the new state.
 */
#pragma once

// The session keyring driven from a test as the desktop would: the client's item deleted, the
// login collection locked and unlocked in place (on the session bus, or on the bus given).

#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include "server/KeychainUtils.h"
#include "support/WaitUntil.h"

namespace kestro::test {

// Deletes the item under key "secret" of kKeychainService with the insecure fallback off, so only
// the keyring is touched; the finished handler sets a local flag that waitUntil polls, and
// finishing is all it waits for.
inline void deleteSecret() {
  auto* job = new QKeychain::DeletePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey("secret");
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, [&](QKeychain::Job*) { done = true; });
  job->start();
  ASSERT_TRUE(waitUntil([&] { return done; }));
}

// Lock takes a list of object paths, here the login collection alone; the blocking call waits up
// to 10 s, and an error reply fails with the service's message.
inline void lockLoginCollection(QDBusConnection bus = QDBusConnection::sessionBus()) {
  QDBusMessage lock =
      QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "Lock");
  lock << QVariant::fromValue(
      QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
  QDBusMessage locked = bus.call(lock, QDBus::Block, 10000);
  ASSERT_NE(locked.type(), QDBusMessage::ErrorMessage) << locked.errorMessage().toStdString();
}

// Unlocks in place, as the desktop's unlock dialog would, with the session's password.
inline void unlockLoginCollection(QDBusConnection bus = QDBusConnection::sessionBus()) {
  const QString service = "org.freedesktop.secrets";
  QDBusMessage open = QDBusMessage::createMethodCall(
      service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession");
  open << QString("plain") << QVariant::fromValue(QDBusVariant(QString()));
  // The second argument of the OpenSession reply is the session path, which the secret structure
  // below must name.
  QDBusMessage opened = bus.call(open, QDBus::Block, 10000);
  ASSERT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
  const auto session = opened.arguments().at(1).value<QDBusObjectPath>();
  // The secret is marshalled by hand as a struct of session, parameters, value and content type,
  // because the call expects that layout.
  QDBusArgument secret;
  secret.beginStructure();
  secret << session << QByteArray() << QByteArray("pw") << QString("text/plain");
  secret.endStructure();
  // This unlock goes through a keyring-internal interface that takes the password directly, so the
  // collection unlocks in place without a dialog.
  QDBusMessage unlock = QDBusMessage::createMethodCall(
      service, "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword");
  unlock << QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/collection/login"))
         << QVariant::fromValue(secret);
  QDBusMessage unlocked = bus.call(unlock, QDBus::Block, 10000);
  ASSERT_NE(unlocked.type(), QDBusMessage::ErrorMessage) << unlocked.errorMessage().toStdString();
}

}  // namespace kestro::test
