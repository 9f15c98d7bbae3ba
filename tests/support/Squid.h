#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace kestro::test {

// A squid of the test's own on two loopback ports: one open, one asking for `user`'s credentials.
// It resolves `hosts` to 127.0.0.1 from a hosts file of its own, refuses every tunnel to
// `refusedHost` (403), and logs each request as "<its port> <method> <target> <status> <user>".
// It runs under a service name of its own, so that its shared memory, like its pid file, logs and
// cache, is its alone: another squid on the machine (the system's) neither meets nor loses it.
class Squid {
public:
  struct Config {
    QStringList hosts;
    QString refusedHost;
    QString user;
    QString password;
  };
  // `dir` holds its state; it must be readable and writable by the user squid works as.
  Squid(const QString& dir, Config config);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // False, with why in `fault`, when it does not listen on both ports.
  bool start(std::string& fault);
  void stop();

  int openPort() const { return openPort_; }
  int authPort() const { return authPort_; }
  // Its service name (squid's -n), unique to this run.
  const QString& serviceName() const { return serviceName_; }
  // The requests of `method` (CONNECT: the tunnels) asked of the proxy since the last call, as
  // logged.
  std::vector<std::string> takeConnects(const QByteArray& method = "CONNECT");

  // A loopback port where nothing listens.
  static int freePort();

private:
  bool write(const QString& name, const QString& text);
  std::string read(const QString& name) const;

  QString dir_;
  Config config_;
  QString serviceName_;
  QProcess process_;
  int openPort_ = 0;
  int authPort_ = 0;
  qsizetype logLinesSeen_ = 0;
};

}  // namespace kestro::test
