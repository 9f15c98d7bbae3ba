/*
 * Hands back a live named session-bus connection, reconnecting when needed.
 */
#include "server/SessionBus.h"

namespace kestro {

QDBusConnection namedSessionBus(const QString& name) {
  QDBusConnection bus(name);
  if (bus.isConnected()) return bus;
  // Frees the dead connection's name so that connectToBus can register it anew.
  QDBusConnection::disconnectFromBus(name);
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                           : QDBusConnection::connectToBus(address, name);
}

}  // namespace kestro
