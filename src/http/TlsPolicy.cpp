#include "http/TlsPolicy.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace kestro::TlsPolicy {

namespace {

// TLS 1.2 suites with ECDHE and an AEAD cipher, by their OpenSSL names.
const char* const kTls12Suites[] = {
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
};

bool allowed(const QSslCipher& cipher) {
  // Every TLS 1.3 suite is an AEAD with ephemeral key exchange.
  if (cipher.protocol() == QSsl::TlsV1_3) return true;
  for (const char* name : kTls12Suites) {
    if (cipher.name() == QLatin1String(name)) return true;
  }
  return false;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

QSslConfiguration restricted(QSslConfiguration config) {
  config.setProtocol(QSsl::TlsV1_2OrLater);
  QList<QSslCipher> ciphers;
  for (const QSslCipher& cipher : QSslConfiguration::supportedCiphers()) {
    if (allowed(cipher)) ciphers.append(cipher);
  }
  config.setCiphers(ciphers);
  return config;
}

std::string hostNameFault(const QSslCertificate& cert, const QString& host) {
  const std::string hostText = host.toStdString();
  // "example.com." is the fully qualified form of "example.com"; certificates name the latter.
  QString name = host;
  if (name.size() > 1 && name.endsWith(u'.')) name.chop(1);
  const QByteArray der = cert.toDer();
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &data, der.size()));
  if (!x509) return "the certificate of " + hostText + " could not be read";
  if (X509_get_ext_by_NID(x509.get(), NID_subject_alt_name, -1) < 0) {
    return "the certificate has no subjectAltName and names " + hostText +
           " only in its common name, which no longer identifies a server";
  }
  int match = 0;
  if (!QHostAddress(name).isNull()) {
    match = X509_check_ip_asc(x509.get(), name.toLatin1().constData(), 0);
  } else {
    const QByteArray ace = QUrl::toAce(name);
    match = X509_check_host(
        x509.get(), ace.constData(), ace.size(),
        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  if (match == 1) return {};
  return "the subjectAltName of the certificate does not name " + hostText +
         "; a name only in its common name no longer identifies a server";
}

void verifyHostName(QNetworkRequest& request) {
  const QString host = request.url().host();
  if (host.isEmpty()) return;
  // Qt passes a certificate it finds no fault with in silence, and it still matches the common
  // name. Asked for the name with a trailing dot, which it compares as written, it reports a
  // host-name mismatch at every handshake instead, and guardHostName decides the name there,
  // before the handshake ends. The dot is not sent in the server name indication, and the
  // connection cache keys on this name, so only connections made this way are shared.
  request.setPeerVerifyName(host.endsWith(u'.') ? host : host + u'.');
  if (!QHostAddress(host).isNull()) {
    // With the dot Qt would take an address for a server name and send it as one.
    QSslConfiguration config = request.sslConfiguration();
    config.setSslOption(QSsl::SslOptionDisableServerNameIndication, true);
    request.setSslConfiguration(config);
  }
}

void guardHostName(QNetworkReply* reply, std::function<void(const std::string& reason)> refused) {
  auto refuse = std::make_shared<std::function<void(const std::string&)>>(std::move(refused));
  // Emitted during every handshake of a connection made for the reply, before it ends; a
  // mismatch left unignored fails the handshake and closes the connection.
  QObject::connect(
      reply, &QNetworkReply::sslErrors, reply, [reply, refuse](const QList<QSslError>& errors) {
        QList<QSslError> mismatches;
        QList<QSslError> others;
        for (const QSslError& error : errors) {
          (error.error() == QSslError::HostNameMismatch ? mismatches : others).append(error);
        }
        // The handshake fails on these; Qt would name the mismatch that verifyHostName always
        // causes instead (an untrusted CA read as a wrong host name).
        if (!others.isEmpty()) {
          (*refuse)(others.first().errorString().toStdString());
          return;
        }
        if (mismatches.isEmpty()) return;
        const std::string fault =
            hostNameFault(mismatches.first().certificate(), reply->url().host());
        if (!fault.empty()) {
          (*refuse)(fault);
          return;
        }
        // Only the mismatch, and only for this handshake: Qt keeps the list for
        // the reply's next hop, which may lead to another host.
        reply->ignoreSslErrors(mismatches);
        QTimer::singleShot(0, reply, [reply] { reply->ignoreSslErrors(QList<QSslError>()); });
      });
  // A certificate Qt found no fault with names the host with its trailing dot, as it is
  // written; the common name still does not count. Reported with the first request of the
  // connection only.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, refuse] {
    std::string fault =
        hostNameFault(reply->sslConfiguration().peerCertificate(), reply->url().host());
    if (fault.empty()) return;
    (*refuse)(fault);
    reply->abort();
  });
}

}  // namespace kestro::TlsPolicy
