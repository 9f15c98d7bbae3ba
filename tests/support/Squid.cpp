/*
 * Runs a private squid proxy for one test. start picks two free loopback ports, then writes the
 * hosts file, an apr1 password line from `openssl passwd` and squid.conf into dir_. When run as
 * root, it hands those files to the user proxy. It then launches squid in the foreground under
 * serviceName_ and polls cache.log until both ports accept. takeConnects reads access.log again on
 * each call and keeps logLinesSeen_ so that it reports only lines it has not returned before. stop
 * and the destructor end the process, and stop returns at once if squid is not running.
 */
#include "Squid.h"

#include <pwd.h>
#include <unistd.h>

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <chrono>
#include <utility>

#include "WaitUntil.h"

namespace kestro::test {

namespace {

// Squid takes letters and digits alone for a service name.
QString uniqueServiceName() {
  // The counter is shared by every Squid in the process and is atomic, so each instance gets its
  // own number; with pid 4242 the names run "kestrotest4242n0", "kestrotest4242n1", and so on.
  static QAtomicInt serial;
  return QStringLiteral("kestrotest%1n%2").arg(::getpid()).arg(serial.fetchAndAddRelaxed(1));
}

}  // namespace

Squid::Squid(const QString& dir, Config config)
    : dir_(dir), config_(std::move(config)), serviceName_(uniqueServiceName()) {}

Squid::~Squid() {
  stop();
}

bool Squid::start(std::string& fault) {
  // Both ports are chosen before any file is written, because squid.conf embeds them as %1 and %2.
  openPort_ = freePort();
  authPort_ = freePort();
  QString hosts;
  for (const QString& host : config_.hosts) hosts += "127.0.0.1 " + host + '\n';
  if (!write("hosts", hosts)) {
    fault = "cannot write squid's hosts file";
    return false;
  }
  QProcess hash;
  hash.start("openssl", {"passwd", "-apr1", config_.password});
  if (!hash.waitForFinished(10000) || hash.exitCode() != 0) {
    fault = "openssl passwd failed";
    return false;
  }
  // The refused host stays a name of its own: an empty dstdomain would refuse nothing.
  const QString refused =
      config_.refusedHost.isEmpty() ? QStringLiteral("refused.invalid") : config_.refusedHost;
  // The && means squid.conf is written only if passwd was. The passwd line is "user:" followed by
  // openssl's output, trailing newline included. The logformat fields give "<port> <method> <url>
  // <status> <user>", and "deny onAuth !authed" asks for credentials only on the port named auth.
  const bool written =
      write("passwd", config_.user + u':' + QString::fromLatin1(hash.readAllStandardOutput())) &&
      write("squid.conf", QStringLiteral("http_port 127.0.0.1:%1 name=open\n"
                                         "http_port 127.0.0.1:%2 name=auth\n"
                                         "pid_filename %3/squid.pid\n"
                                         "cache_log %3/cache.log\n"
                                         "logformat kestro %>lp %rm %ru %>Hs %un\n"
                                         "access_log stdio:%3/access.log kestro\n"
                                         "cache_store_log none\n"
                                         "netdb_filename none\n"
                                         "coredump_dir %3\n"
                                         "hosts_file %3/hosts\n"
                                         "cache deny all\n"
                                         "cache_mem 8 MB\n"
                                         "shutdown_lifetime 0 seconds\n"
                                         "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
                                         "%3/passwd\n"
                                         "acl onAuth myportname auth\n"
                                         "acl authed proxy_auth REQUIRED\n"
                                         "acl refused dstdomain %4\n"
                                         "http_access deny refused\n"
                                         "http_access deny onAuth !authed\n"
                                         "http_access allow all\n")
                              .arg(openPort_)
                              .arg(authPort_)
                              .arg(dir_, refused));
  if (!written) {
    fault = "cannot write squid's configuration";
    return false;
  }
  // Run as root, squid works as the user proxy: its files are that user's.
  if (::geteuid() == 0) {
    // Without a user named proxy, nothing is handed over and the files stay root's.
    if (const passwd* proxy = ::getpwnam("proxy")) {
      // NoDotDot still lists ".", so the folder itself is handed to proxy along with its entries.
      for (const QString& name : QDir(dir_).entryList(QDir::Files | QDir::Dirs | QDir::NoDotDot)) {
        if (::chown(QDir(dir_).filePath(name).toLocal8Bit().constData(), proxy->pw_uid,
                    proxy->pw_gid) != 0) {
          fault = "cannot hand " + name.toStdString() + " to the user proxy";
          return false;
        }
      }
    }
  }
  process_.setProcessChannelMode(QProcess::MergedChannels);
  // -N keeps squid in the foreground, so process_ tracks squid itself; -n gives it the private
  // service name, and -f points it at the generated configuration.
  process_.start("squid", {"-N", "-n", serviceName_, "-f", QDir(dir_).filePath("squid.conf")});
  if (!process_.waitForStarted(10000)) {
    fault = "squid did not start: " + process_.errorString().toStdString();
    return false;
  }
  // Listening once it says so for both ports.
  const bool listening = waitUntil(
      [&] {
        // Stops waiting early if squid exits. Two "Accepting" lines are expected, one for each
        // http_port.
        return process_.state() != QProcess::Running ||
               QByteArray::fromStdString(read("cache.log"))
                       .count("Accepting HTTP Socket connections") >= 2;
      },
      std::chrono::seconds(20));
  // The state is checked again because the wait also ends when squid dies; the fault then carries
  // squid's output and cache.log.
  if (!listening || process_.state() != QProcess::Running) {
    fault = "squid is not listening: " + process_.readAll().toStdString() + read("cache.log");
    return false;
  }
  return true;
}

void Squid::stop() {
  // Returning when nothing runs lets the destructor follow an explicit stop, or a failed start,
  // safely.
  if (process_.state() == QProcess::NotRunning) return;
  // SIGTERM comes first; shutdown_lifetime 0 in the configuration lets squid leave without a grace
  // period, and kill follows only after 10 s.
  process_.terminate();
  if (!process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(10000);
  }
}

std::vector<std::string> Squid::takeConnects(const QByteArray& method) {
  std::vector<std::string> found;
  const QList<QByteArray> lines = QByteArray::fromStdString(read("access.log")).split('\n');
  for (qsizetype i = logLinesSeen_; i < lines.size(); ++i) {
    // The spaces around the method match the %rm field alone, so " CONNECT " is not found inside a
    // URL.
    if (lines[i].contains(' ' + method + ' ')) found.push_back(lines[i].toStdString());
  }
  // The log ends in '\n', so the last split element is empty or a line still being written, and
  // the next call starts with it. For "a\nb\n" the split gives 3 elements and 2 are marked seen; a
  // missing file gives 1 element and 0.
  logLinesSeen_ = std::max<qsizetype>(0, lines.size() - 1);
  return found;
}

// The port is free when this returns, because the server closes it as it goes out of scope; if
// listen fails, serverPort gives 0.
int Squid::freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

bool Squid::write(const QString& name, const QString& text) {
  // WriteOnly truncates a file left by an earlier start.
  QFile file(QDir(dir_).filePath(name));
  return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

std::string Squid::read(const QString& name) const {
  QFile file(QDir(dir_).filePath(name));
  // A missing or unreadable file reads as an empty string.
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

}  // namespace kestro::test
