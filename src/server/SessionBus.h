#pragma once

#include <QDBusConnection>
#include <QString>

namespace kestro {

// A connection of its own to the session bus under `name`, connected again when the one before
// was lost or never came up: a bus that was not there at the first call is not given up for the
// run.
QDBusConnection namedSessionBus(const QString& name);

}  // namespace kestro
