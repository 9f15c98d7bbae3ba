#pragma once

#include <QFile>
#include <QString>

namespace kestro::test {

// Writes the start-up configuration of a test switch's lldpd into `dir`, for its -O option:
// one frame a second from the first one on. Set by lldpcli while lldpd is still reading its
// configuration, the interval now and then leaves lldpd announcing nothing at all. Returns the
// file's path, or the empty text when it could not be written.
inline QString writeLldpdConfig(const QString& dir) {
  const QString path = dir + "/lldpd.conf";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write("configure lldp tx-interval 1\n") < 0) {
    return {};
  }
  return path;
}

}  // namespace kestro::test
