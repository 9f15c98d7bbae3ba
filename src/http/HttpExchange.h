#pragma once

#include <QNetworkAccessManager>

namespace kestro {

// A network manager whose http and https requests are one HTTP/1.1 exchange each, on a connection
// of their own, read by the client itself rather than by Qt's HTTP client: the status line and
// headers of an answer are held to AnswerBound::kHeaderSection and refused as soon as they pass it;
// every interim (1xx) answer before the final one is skipped; a body framed by the close of its
// connection counts as whole only when its TLS stream ended with close_notify, else the reply ends
// in RemoteHostClosedError after its status, as a body cut short before its announced end does.
// Only http/1.1 is offered in ALPN. The replies keep QNetworkReply's contract as the client uses
// it: status, reason and headers as attributes and headers, metaDataChanged, the body as it came
// (readyRead, setReadBufferSize for flow control), the error Qt makes of an error status, sslErrors
// with ignoreSslErrors inside the slot, encrypted, redirected with the request's redirect policy
// and maximumRedirectsAllowed, abort() and a deleted reply ending the transfer. Each hop takes the
// proxy Qt's client would take for its URL (proxy(), proxyFactory(), else the application's and
// the system's), https through a CONNECT tunnel; a connection that fails through a proxy names it
// in errorString(), never its credentials. Other schemes go to QNetworkAccessManager as they are.
// A request that names no User-Agent is sent with the manager's `userAgent`, so that every call
// through it names the client alike (Qt's default, "Mozilla/5.0", when that is empty). Cookies go
// as Qt's client took and sent them: every Set-Cookie of a final answer or a redirect into the
// manager's cookieJar() for the URL that set it, and each hop sends the jar's cookies for its own
// URL in one Cookie header, in place of one the caller set (the request's CookieLoadControl and
// CookieSaveControl attributes honoured). Unlike Qt's client, a redirect to another host never
// carries the cookies of the host before.
class HttpExchangeManager : public QNetworkAccessManager {
public:
  explicit HttpExchangeManager(QByteArray userAgent = {}, QObject* parent = nullptr);

protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;

private:
  QByteArray userAgent_;
};

}  // namespace kestro
