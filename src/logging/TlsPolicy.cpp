/*
 * Narrows Qt TLS settings to TLS 1.2 or later with ECDHE and AEAD suites, and refuses servers
 * whose certificate names the host only in its common name. restricted() filters Qt's supported
 * ciphers through allowed(). guardHostName() hooks a reply's encrypted signal, runs
 * hostNameFault() on the peer certificate and the URL's host, and on a fault reports the reason
 * and aborts the reply.
 */
#include "logging/TlsPolicy.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslCipher>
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

// TLS 1.3 suites pass by protocol alone; a TLS 1.2 suite passes only when its name exactly matches
// one in the list.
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

// The configuration is taken by value and the changed copy returned; if no supported cipher
// passes, the cipher list is set empty.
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
  const QByteArray der = cert.toDer();
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  // d2i_X509 parses the DER bytes and yields null on failure; the unique_ptr frees the parsed
  // certificate with X509_free.
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &data, der.size()));
  if (!x509) return "the certificate of " + hostText + " could not be read";
  if (X509_get_ext_by_NID(x509.get(), NID_subject_alt_name, -1) < 0) {
    return "the certificate has no subjectAltName and names " + hostText +
           " only in its common name, which no longer identifies a server";
  }
  int match = 0;
  // A host that parses as an IP address is matched against the IP entries; any other host is
  // converted to its ACE form, and subject checking is switched off so that the common name never
  // counts.
  if (!QHostAddress(host).isNull()) {
    match = X509_check_ip_asc(x509.get(), host.toLatin1().constData(), 0);
  } else {
    const QByteArray ace = QUrl::toAce(host);
    match = X509_check_host(x509.get(), ace.constData(), ace.size(),
                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  }
  // Only 1 means a match; 0 (no match) and negative values (errors) both give the fault text.
  if (match == 1) return {};
  return "the subjectAltName of the certificate does not name " + hostText +
         "; a name only in its common name no longer identifies a server";
}

void guardHostName(QNetworkReply* reply, std::function<void(const std::string& reason)> refused) {
  // The reply is the connection's context, so the handler goes with the reply; an empty fault lets
  // the reply go on, otherwise `refused` is told before the abort.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, refused = std::move(refused)] {
    std::string fault =
        hostNameFault(reply->sslConfiguration().peerCertificate(), reply->url().host());
    if (fault.empty()) return;
    refused(fault);
    reply->abort();
  });
}

}  // namespace kestro::TlsPolicy
