#pragma once

#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <string>

class QNetworkReply;
class QNetworkRequest;
class QSslCertificate;

namespace kestro {

// The TLS rules every https request of the client follows, held to what current browsers
// accept. It lives below the API clients so that the web log sink follows it too.
namespace TlsPolicy {

// `config` offering TLS 1.3 and, for TLS 1.2, only ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305: forward secrecy always, no CBC and no SHA-1 suites.
QSslConfiguration restricted(QSslConfiguration config);

// Empty when `cert` names `host` (a DNS name or an IP address) in its subjectAltName; else why
// it does not. The common name never counts: Qt still matches it, browsers no longer do. A
// trailing dot names the same host; a wildcard stands for one whole leftmost label only.
std::string hostNameFault(const QSslCertificate& cert, const QString& host);

// Makes hostNameFault part of the certificate verification of every connection that `request`
// may use, so that a refused certificate fails the handshake and no request ever goes over that
// connection. Call before sending `request`, then guardHostName() on its reply.
void verifyHostName(QNetworkRequest& request);
// Decides the host name of each handshake of `reply` with hostNameFault, before any request
// goes out; at a fault it calls `refused` with the reason and the handshake fails. Qt's own
// verification of the chain stays as it is: this only adds to it.
void guardHostName(QNetworkReply* reply, std::function<void(const std::string& reason)> refused);

}  // namespace TlsPolicy

}  // namespace kestro
