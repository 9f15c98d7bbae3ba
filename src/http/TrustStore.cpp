/*
 * Builds the TLS client configuration that every https request uses: TlsPolicy's restricted
 * protocols and suites on top of Qt's default configuration, the extra CA certificates, and peer
 * verification. The extra CAs come from addCaFile or from the file named by KESTRO_EXTRA_CA_FILE.
 * One mutex guards both the CA list and the one-time read of the environment. Both entry points
 * read the environment first, so that file's certificates come before any added later. The warning
 * about an empty file is written only after the lock is released.
 */
#include "http/TrustStore.h"

#include <QSslCertificate>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "http/TlsPolicy.h"
#include "logging/KestroLogger.h"

namespace kestro::TrustStore {

namespace {

std::mutex caMutex;
QList<QSslCertificate> extraCas;
bool envCaRead = false;

// Reads KESTRO_EXTRA_CA_FILE at the first call; returns the file's name when it held no
// certificate, for a warning written outside the lock.
std::optional<std::string> readEnvCaOnce() {
  // The flag is set before the file is read, so a file without certificates warns once and is
  // never read again.
  if (envCaRead) return std::nullopt;
  envCaRead = true;
  const char* path = std::getenv("KESTRO_EXTRA_CA_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  QList<QSslCertificate> certs = QSslCertificate::fromPath(QString::fromLocal8Bit(path));
  if (certs.isEmpty()) return std::string(path);
  extraCas += certs;
  return std::nullopt;
}

void warnAboutEmptyFile(const std::optional<std::string>& path) {
  if (path) KLOG_WARN("init()", "No CA certificate found in " + *path);
}

}  // namespace

QSslConfiguration sslConfiguration() {
  QSslConfiguration config = TlsPolicy::restricted(QSslConfiguration::defaultConfiguration());
  std::optional<std::string> emptyFile;
  {
    std::lock_guard lock(caMutex);
    emptyFile = readEnvCaOnce();
    if (!extraCas.isEmpty()) config.addCaCertificates(extraCas);
  }
  warnAboutEmptyFile(emptyFile);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return config;
}

bool addCaFile(const std::string& path) {
  QList<QSslCertificate> certs = QSslCertificate::fromPath(QString::fromStdString(path));
  if (certs.isEmpty()) return false;
  std::optional<std::string> emptyFile;
  {
    std::lock_guard lock(caMutex);
    emptyFile = readEnvCaOnce();
    extraCas += certs;
  }
  warnAboutEmptyFile(emptyFile);
  return true;
}

}  // namespace kestro::TrustStore
