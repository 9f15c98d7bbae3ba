#include "http/HttpExchange.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QLocale>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "http/AnswerBound.h"
#include "http/TlsPolicy.h"

namespace kestro {

namespace {

// What is taken from the socket at a time, and what the socket holds ahead of the reader.
constexpr qint64 kReadAhead = 64 * 1024;

// How long a connection attempt is waited for before the next address is tried alongside it
// (RFC 8305's Connection Attempt Delay).
constexpr std::chrono::milliseconds kAttemptDelay{250};

// A host's addresses in the order their connections are tried: the families take turns,
// beginning with the family of the resolver's first choice, each in the resolver's order.
QList<QHostAddress> interleaved(const QList<QHostAddress>& addresses) {
  QList<QHostAddress> first, other;
  for (const QHostAddress& address : addresses) {
    (address.protocol() == addresses.first().protocol() ? first : other).append(address);
  }
  QList<QHostAddress> turns;
  turns.reserve(addresses.size());
  for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) turns.append(first[i]);
    if (i < other.size()) turns.append(other[i]);
  }
  return turns;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 ||
         status == 308;
}

// The error Qt makes of an error status (400 and up).
QNetworkReply::NetworkError errorOfStatus(int status) {
  switch (status) {
    case 400:
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
      return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
  }
}

QByteArray verbOf(QNetworkAccessManager::Operation op, const QNetworkRequest& request) {
  switch (op) {
    case QNetworkAccessManager::HeadOperation: return "HEAD";
    case QNetworkAccessManager::GetOperation: return "GET";
    case QNetworkAccessManager::PutOperation: return "PUT";
    case QNetworkAccessManager::PostOperation: return "POST";
    case QNetworkAccessManager::DeleteOperation: return "DELETE";
    default: return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
  }
}

// The system's language, as Qt's client offers it by default.
QByteArray acceptLanguage() {
  const QByteArray locale = QLocale::system().name().replace(u'_', u'-').toLatin1();
  if (locale == "C") return "en,*";
  if (locale.startsWith("en-")) return locale + ",*";
  return locale + ",en,*";
}

// The answer's headers of which QNetworkReply keeps a parsed value (QNetworkRequest::KnownHeaders)
// besides the raw one, as Qt's parser names them.
constexpr const char* kParsedByQt[] = {
    "content-type", "content-length", "content-disposition", "cookie",
    "set-cookie",   "location",       "last-modified",       "etag",
    "if-match",     "if-none-match",  "if-modified-since",   "server",
    "user-agent"};

bool parsedByQt(const QByteArray& name) {
  return std::any_of(std::begin(kParsedByQt), std::end(kParsedByQt), [&](const char* known) {
    return name.compare(known, Qt::CaseInsensitive) == 0;
  });
}

bool holdsLineBreak(const QByteArray& text) {
  return text.contains('\r') || text.contains('\n');
}

// How a hop reaches its host: straight or through a tunnel of `proxy` (NoProxy: direct), or, for
// plain http through a caching proxy, as a request in absolute form to that proxy.
struct Route {
  QNetworkProxy proxy{QNetworkProxy::NoProxy};
  bool absoluteForm = false;
};

// The route Qt's client took for `url`: among the proxies of the manager's own proxy or factory,
// else of the application's, else of the system's for that URL (which never proxies this machine),
// the first one usable; https only through a tunnel. Nothing when none is.
std::optional<Route> routeFor(QNetworkAccessManager& manager, const QUrl& url, bool tls) {
  const QNetworkProxyQuery query(url);
  QList<QNetworkProxy> proxies;
  if (QNetworkProxyFactory* factory = manager.proxyFactory()) {
    proxies = factory->queryProxy(query);
    if (proxies.isEmpty()) proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
  } else if (manager.proxy().type() != QNetworkProxy::DefaultProxy) {
    proxies.append(manager.proxy());
  } else {
    proxies = QNetworkProxyFactory::proxyForQuery(query);
  }
  for (const QNetworkProxy& proxy : proxies) {
    // Set on the socket, it would ask the factory again, without the URL.
    if (proxy.type() == QNetworkProxy::DefaultProxy) continue;
    if (!tls && (proxy.capabilities() & QNetworkProxy::CachingCapability) &&
        (proxy.type() == QNetworkProxy::HttpProxy ||
         proxy.type() == QNetworkProxy::HttpCachingProxy)) {
      return Route{proxy, true};
    }
    if (proxy.capabilities() & QNetworkProxy::TunnelingCapability) return Route{proxy, false};
  }
  return std::nullopt;
}

// "host:port" of `proxy`, never its credentials.
QString proxyName(const QNetworkProxy& proxy) {
  const QString host = proxy.hostName();
  return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(proxy.port());
}

// A length as HTTP/1.1 writes it, Content-Length in decimal or a chunk's size in hex: digits
// alone, as many leading zeros as a sender likes, at most 2^63 - 1. Nothing for a sign, a prefix
// or any other text, which lenient readers would each read their own way.
std::optional<qint64> lengthOf(QByteArrayView text, int base) {
  if (text.isEmpty()) return std::nullopt;
  qint64 value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) return std::nullopt;
    if (value > (std::numeric_limits<qint64>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// One HTTP/1.1 exchange per hop over a connection of its own, read with the bounds of the class
// comment in HttpExchange.h.
class ExchangeReply final : public QNetworkReply {
public:
  ExchangeReply(QNetworkAccessManager* manager, const QNetworkRequest& request, QByteArray verb,
                std::optional<QByteArray> body)
      : QNetworkReply(manager), request_(request), verb_(std::move(verb)), body_(std::move(body)) {
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    policy_ = policy.isValid() ? static_cast<QNetworkRequest::RedirectPolicy>(policy.toInt())
                               : manager->redirectPolicy();
    redirectsLeft_ = request.maximumRedirectsAllowed();
    setRequest(request);
    setUrl(request.url());
    setOperation(verb_ == "GET"    ? QNetworkAccessManager::GetOperation
                 : verb_ == "HEAD" ? QNetworkAccessManager::HeadOperation
                 : verb_ == "POST" ? QNetworkAccessManager::PostOperation
                 : verb_ == "PUT"  ? QNetworkAccessManager::PutOperation
                                   : QNetworkAccessManager::CustomOperation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    attemptDelay_.setSingleShot(true);
    attemptDelay_.setInterval(kAttemptDelay);
    connect(&attemptDelay_, &QTimer::timeout, this, [this] { startAttempt(); });
    connect(this, &QNetworkReply::redirectAllowed, this, [this] {
      if (phase_ == Phase::redirectAsked) followRedirect();
    });
    // Begun once the caller has connected to the reply, as Qt's replies are.
    QMetaObject::invokeMethod(
        this, [this] { connectHop(); }, Qt::QueuedConnection);
  }

  ~ExchangeReply() override { dropSocket(); }

  void abort() override { cancel(); }
  void close() override { cancel(); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return QNetworkReply::bytesAvailable() + unread_.size();
  }

  void setReadBufferSize(qint64 size) override {
    QNetworkReply::setReadBufferSize(size);
    schedulePump();
  }

  void ignoreSslErrors() override {
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) ssl->ignoreSslErrors();
  }

protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 n = std::min<qint64>(maxSize, unread_.size());
    if (n > 0) {
      std::memcpy(data, unread_.constData(), static_cast<std::size_t>(n));
      unread_.remove(0, n);
      schedulePump();
      return n;
    }
    return isFinished() ? -1 : 0;
  }

  void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override {
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) ssl->ignoreSslErrors(errors);
  }
  void sslConfigurationImplementation(QSslConfiguration& configuration) const override {
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) {
      configuration = ssl->sslConfiguration();
    } else {
      configuration = sslConfiguration_;
    }
  }
  void setSslConfigurationImplementation(const QSslConfiguration& configuration) override {
    request_.setSslConfiguration(configuration);
  }

private:
  enum class Phase { connecting, head, body, redirectAsked, done };
  enum class Framing { length, chunked, close };
  enum class ChunkPart { size, data, dataEnd, trailer };

  void connectHop() {
    if (phase_ == Phase::done) return;
    route_ = Route();
    const QUrl url = request_.url();
    const bool tls = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
    const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
    const QString host = url.host();
    if (host.isEmpty()) {
      fail(QNetworkReply::HostNotFoundError,
           QCoreApplication::translate("QHttp", "Host %1 not found").arg(host));
      return;
    }
    // Asked again at every hop: a redirect may lead to a host the proxy settings treat otherwise.
    const auto route = routeFor(*manager(), url, tls);
    if (!route) {
      fail(QNetworkReply::ProxyNotFoundError,
           QCoreApplication::translate("QNetworkReplyHttpImpl", "No suitable proxy found"));
      return;
    }
    route_ = *route;
    if (!proxied()) {
      // Direct: the host's addresses race (below); through a proxy, the proxy resolves the host.
      port_ = port;
      QHostAddress literal;
      if (literal.setAddress(host)) {
        race({literal});
        return;
      }
      lookupId_ = QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
        if (info.lookupId() != lookupId_ || phase_ != Phase::connecting) return;
        lookupId_ = -1;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
          fail(
              QNetworkReply::HostNotFoundError,
              QCoreApplication::translate("QHttp", "Host %1 not found").arg(request_.url().host()));
          return;
        }
        race(info.addresses());
      });
      return;
    }
    takeSocket(newSocket(tls));
    if (!tls) connect(socket_, &QAbstractSocket::connected, this, [this] { sendRequest(); });
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) {
      ssl->connectToHostEncrypted(host, port, verifyName());
    } else if (route_.absoluteForm) {
      socket_->connectToHost(route_.proxy.hostName(), route_.proxy.port());
    } else {
      socket_->connectToHost(host, port);
    }
  }

  // A socket for the hop under way, not connected yet.
  QAbstractSocket* newSocket(bool tls) {
    QAbstractSocket* socket = nullptr;
    if (tls) {
      auto* ssl = new QSslSocket(this);
      QSslConfiguration configuration = request_.sslConfiguration();
      // One protocol, the one read here: a server that chose HTTP/2 would be misread.
      configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
      ssl->setSslConfiguration(configuration);
      socket = ssl;
    } else {
      socket = new QTcpSocket(this);
    }
    // Never the socket's own choice, made without the URL's scheme. A tunnel's socket answers
    // the proxy's challenge with the credentials the proxy carries.
    socket->setProxy(route_.absoluteForm ? QNetworkProxy(QNetworkProxy::NoProxy) : route_.proxy);
    socket->setReadBufferSize(kReadAhead);
    return socket;
  }

  // The name the handshake checks the certificate against and sends as the server name.
  QString verifyName() const {
    const QString name = request_.peerVerifyName();
    return name.isEmpty() ? request_.url().host() : name;
  }

  // `socket` carries the hop from here on.
  void takeSocket(QAbstractSocket* socket) {
    socket_ = socket;
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
      connect(ssl, &QSslSocket::sslErrors, this,
              [this](const QList<QSslError>& errors) { emit sslErrors(errors); });
      connect(ssl, &QSslSocket::encrypted, this, [this, ssl] {
        sslConfiguration_ = ssl->sslConfiguration();
        setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, true);
        QPointer<ExchangeReply> alive(this);
        emit encrypted();
        if (alive && phase_ == Phase::connecting && socket_ == ssl) sendRequest();
      });
    }
    connect(socket, &QAbstractSocket::readyRead, this, [this] { pump(); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { socketError(error); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { peerEnded(); });
  }

  // A direct hop's connection, raced over the host's addresses as RFC 8305 has it: the families
  // take turns, beginning with the resolver's first choice; the next address is tried once the
  // attempts under way failed or the last one has waited kAttemptDelay, and the first connection
  // made carries the hop. A black-holed address then costs the delay, not a connect time-out.
  void race(const QList<QHostAddress>& addresses) {
    addresses_ = interleaved(addresses);
    nextAddress_ = 0;
    startAttempt();
  }

  void startAttempt() {
    if (phase_ != Phase::connecting || socket_ || nextAddress_ >= addresses_.size()) return;
    const bool tls = request_.url().scheme().compare("https", Qt::CaseInsensitive) == 0;
    QAbstractSocket* attempt = newSocket(tls);
    attempts_.append(attempt);
    connect(attempt, &QAbstractSocket::connected, this, [this, attempt] { attemptMade(attempt); });
    connect(attempt, &QAbstractSocket::errorOccurred, this,
            [this, attempt](QAbstractSocket::SocketError error) { attemptFailed(attempt, error); });
    QPointer<ExchangeReply> alive(this);
    attempt->connectToHost(addresses_[nextAddress_++], port_);
    // It may have connected or failed already, and the race gone on from there.
    if (!alive || !attempts_.contains(attempt)) return;
    if (nextAddress_ < addresses_.size()) attemptDelay_.start();
  }

  void attemptMade(QAbstractSocket* winner) {
    if (!attempts_.removeOne(winner)) return;
    dropAttempts();
    winner->disconnect(this);
    takeSocket(winner);
    if (auto* ssl = qobject_cast<QSslSocket*>(winner)) {
      ssl->setPeerVerifyName(verifyName());
      ssl->startClientEncryption();
    } else {
      sendRequest();
    }
  }

  void attemptFailed(QAbstractSocket* attempt, QAbstractSocket::SocketError error) {
    if (!attempts_.removeOne(attempt)) return;
    if (attempts_.isEmpty() && nextAddress_ >= addresses_.size()) {
      // The last one: the hop fails as this connection did.
      addresses_.clear();
      attempt->disconnect(this);
      socket_ = attempt;
      socketError(error);
      return;
    }
    discard(attempt);
    if (nextAddress_ < addresses_.size()) startAttempt();
  }

  // Ends the attempts still pending, also one whose connection is made but came too late.
  void dropAttempts() {
    attemptDelay_.stop();
    addresses_.clear();
    nextAddress_ = 0;
    for (QAbstractSocket* attempt : std::exchange(attempts_, {})) {
      attempt->disconnect(this);
      // Closed now: none of them is inside a signal of its own here, each left the list first.
      attempt->abort();
      attempt->deleteLater();
    }
  }

  bool proxied() const { return route_.proxy.type() != QNetworkProxy::NoProxy; }

  void sendRequest() {
    QByteArray head;
    const QUrl url = request_.url();
    // As Qt's client wrote it: the path's segments normalised ("//a/./b" as "/a/b").
    QUrl copy = url;
    QUrl::FormattingOptions format(QUrl::RemoveFragment | QUrl::RemoveUserInfo |
                                   QUrl::FullyEncoded);
    // A caching proxy is asked for the whole URL.
    if (!route_.absoluteForm) format |= QUrl::RemoveScheme | QUrl::RemoveAuthority;
    if (copy.path().isEmpty()) {
      copy.setPath(QStringLiteral("/"));
    } else {
      format |= QUrl::NormalizePathSegments;
    }
    QByteArray target = copy.toEncoded(format);
    if (!route_.absoluteForm && (target.isEmpty() || target.at(0) != '/')) target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    const bool tls = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
    if (url.port() != -1 && url.port() != (tls ? 443 : 80))
      host += ':' + QByteArray::number(url.port());
    head += verb_ + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (route_.absoluteForm && !route_.proxy.user().isEmpty()) {
      head += "Proxy-Authorization: Basic " +
              (route_.proxy.user() + u':' + route_.proxy.password()).toUtf8().toBase64() + "\r\n";
    }
    bool hasLength = false, hasType = false, hasAgent = false, hasLanguage = false;
    QList<QPair<QByteArray, QByteArray>> fields;
    for (const QByteArray& name : request_.rawHeaderList()) {
      fields.append({name, request_.rawHeader(name)});
    }
    if (const QByteArray cookies = jarCookies(url); !cookies.isEmpty()) {
      // As Qt's client sent them: the jar's cookies for this hop's URL in place of the caller's.
      fields.removeIf([](const auto& field) {
        return field.first.compare("cookie", Qt::CaseInsensitive) == 0;
      });
      fields.append({"Cookie", cookies});
    }
    for (const auto& [name, value] : fields) {
      if (name.isEmpty() || holdsLineBreak(name) || holdsLineBreak(value) || name.contains(':')) {
        fail(QNetworkReply::ProtocolInvalidOperationError,
             "request header " + QString::fromLatin1(name.left(40)) + " is not one header line");
        return;
      }
      const QByteArray lower = name.toLower();
      // One exchange per connection: the connection header is the client's own.
      if (lower == "connection" || lower == "host") continue;
      hasLength |= lower == "content-length";
      hasType |= lower == "content-type";
      hasAgent |= lower == "user-agent";
      hasLanguage |= lower == "accept-language";
      head += name + ": " + value + "\r\n";
    }
    if (body_) {
      if (!hasLength) head += "Content-Length: " + QByteArray::number(body_->size()) + "\r\n";
      if (!hasType && verb_ == "POST")
        head += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    // What Qt's client sent when the caller set none.
    if (!hasAgent) head += "User-Agent: Mozilla/5.0\r\n";
    if (!hasLanguage) head += "Accept-Language: " + acceptLanguage() + "\r\n";
    head += "Connection: close\r\n\r\n";
    phase_ = Phase::head;
    socket_->write(head);
    if (body_) socket_->write(*body_);
    pump();
  }

  // The manager's cookies for `url` as one Cookie value, empty when there are none or the request
  // loads its cookies itself (CookieLoadControlAttribute Manual), as Qt's client judged.
  QByteArray jarCookies(const QUrl& url) const {
    QNetworkCookieJar* jar = manager()->cookieJar();
    if (jar == nullptr ||
        request_.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic)
                .toInt() != QNetworkRequest::Automatic) {
      return {};
    }
    QByteArray value;
    for (const QNetworkCookie& cookie : jar->cookiesForUrl(url)) {
      if (!value.isEmpty()) value += "; ";
      value += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return value;
  }

  // Every Set-Cookie of a final answer or a redirect goes into the manager's jar for the URL that
  // set it, unless the request keeps its cookies itself (CookieSaveControlAttribute Manual).
  void saveCookies(const QByteArray& setCookie) {
    QNetworkCookieJar* jar = manager()->cookieJar();
    if (jar == nullptr || setCookie.isEmpty() ||
        request_.attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic)
                .toInt() != QNetworkRequest::Automatic) {
      return;
    }
    jar->setCookiesFromUrl(QNetworkCookie::parseCookies(setCookie), request_.url());
  }

  // Moves what arrived into the answer, as far as the reader has room for its body.
  void pump() {
    if (pumping_ || phase_ == Phase::done || phase_ == Phase::redirectAsked) return;
    pumping_ = true;
    QPointer<ExchangeReply> alive(this);
    while (alive && (phase_ == Phase::head || phase_ == Phase::body)) {
      if (!(phase_ == Phase::head ? readHead() : readBody())) break;
    }
    if (!alive) return;
    pumping_ = false;
    if (phase_ != Phase::head && phase_ != Phase::body) return;
    // All that arrived is taken, or waits for the reader's room; the connection's end decides
    // the rest.
    if (!ended_ || (socket_ && socket_->bytesAvailable() > 0)) return;
    if (phase_ == Phase::body && buffered() > 0 && room() == 0) return;
    answerEnded();
  }

  void schedulePump() {
    if (pumpQueued_ || phase_ != Phase::body) return;
    pumpQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          pumpQueued_ = false;
          pump();
        },
        Qt::QueuedConnection);
  }

  qint64 buffered() const { return in_.size() - inAt_; }

  // Tops up the raw bytes not yet read; false when none came.
  bool fill() {
    const qint64 available = socket_ ? socket_->bytesAvailable() : 0;
    if (available <= 0) return false;
    const QByteArray more = socket_->read(std::min(available, kReadAhead));
    // What was parsed leaves the buffer here, once per read rather than once per line.
    if (inAt_ > 0) {
      in_.remove(0, inAt_);
      inAt_ = 0;
    }
    in_ += more;
    return !more.isEmpty();
  }

  // The next line of the head or of the chunked framing, without its line end, counted in
  // `counted` against `bound`. Nothing while the line is not whole; refused past the bound.
  std::optional<QByteArray> takeLine(qint64& counted, qint64 bound, const char* what) {
    for (;;) {
      const qsizetype end = in_.indexOf('\n', inAt_);
      if (end >= 0) {
        counted += end + 1 - inAt_;
        if (counted > bound) break;
        QByteArray line = in_.mid(inAt_, end - inAt_);
        inAt_ = end + 1;
        if (line.endsWith('\r')) line.chop(1);
        return line;
      }
      if (counted + buffered() > bound) break;
      if (!fill()) return std::nullopt;
    }
    // The connection ends here: nothing more of it is read.
    fail(QNetworkReply::ProtocolFailure, QString::fromLatin1(what) + " " +
                                             QString::fromStdString(AnswerBound::sizeText(bound)) +
                                             "; transfer stopped");
    return std::nullopt;
  }

  // Reads one line of the head; false when it has to wait or the answer ended.
  bool readHead() {
    const auto line =
        takeLine(headBytes_, AnswerBound::kHeaderSection, "answer's status line and headers pass");
    if (!line) return false;
    if (line->contains('\r') || line->contains('\0')) {
      // RFC 9110 5.5: readers that differ on where a bare CR ends a line differ on the headers.
      // Only the name is told: the value may be a cookie.
      const qsizetype colon = status_ == 0 ? -1 : line->indexOf(':');
      const std::string name = AnswerBound::excerpt(line->left(colon).toStdString(), 40);
      fail(QNetworkReply::ProtocolFailure,
           QString::fromStdString("answer's " + (colon > 0 ? "header " + name : "head") +
                                  " holds a bare CR or a NUL"));
      return false;
    }
    if (status_ == 0) return statusLine(*line);
    if (!line->isEmpty()) {
      if ((line->startsWith(' ') || line->startsWith('\t')) && !headers_.isEmpty()) {
        // A folded line continues the header before it.
        headers_.last().second += ' ' + line->trimmed();
        return true;
      }
      const qsizetype colon = line->indexOf(':');
      if (colon <= 0) {
        fail(QNetworkReply::ProtocolFailure,
             "answer holds a header line without a name: " +
                 QString::fromStdString(AnswerBound::excerpt(line->toStdString(), 60)));
        return false;
      }
      const QByteArray name = line->left(colon);
      if (name.contains(' ') || name.contains('\t')) {
        // "Name : value" is refused, not trimmed: readers that differ here differ on the framing.
        fail(QNetworkReply::ProtocolFailure,
             "answer holds a header name with a blank in it: " +
                 QString::fromStdString(AnswerBound::excerpt(line->toStdString(), 60)));
        return false;
      }
      headers_.append({name, line->mid(colon + 1).trimmed()});
      return true;
    }
    if (status_ < 200) {
      // An interim answer: the final one follows on the same connection.
      if (status_ == 101) {
        fail(QNetworkReply::ProtocolFailure,
             "answer switched protocols (status 101), which was not asked for");
        return false;
      }
      status_ = 0;
      headers_.clear();
      return true;
    }
    return headersDone();
  }

  bool statusLine(const QByteArray& line) {
    // "HTTP/1.1 200 OK"; the reason may be empty.
    const QList<QByteArray> parts = line.split(' ');
    bool numeric = false;
    const int status = parts.size() >= 2 && parts[1].size() == 3 ? parts[1].toInt(&numeric) : 0;
    if (!line.startsWith("HTTP/1.") || !numeric || status < 100) {
      fail(QNetworkReply::ProtocolFailure,
           "answer is not HTTP/1.1: " +
               QString::fromStdString(AnswerBound::excerpt(line.toStdString(), 60)));
      return false;
    }
    status_ = status;
    const qsizetype reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
    reason_ = reasonAt < 0 ? QByteArray() : line.mid(reasonAt + 1).trimmed();
    return true;
  }

  // The final status and headers are in: published, then the body's framing decided.
  bool headersDone() {
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status_);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason_));
    // Each name once, under its first spelling, its values joined in one pass (Set-Cookie's by
    // line, as Qt keeps them), in place. An empty value adds nothing to a join: an empty Location
    // before the real one would lead elsewhere, an empty Transfer-Encoding after chunked would end
    // the body with the connection.
    QHash<QByteArray, qsizetype> fieldAt;
    fieldAt.reserve(headers_.size());
    qsizetype fields = 0;
    for (qsizetype i = 0; i < headers_.size(); ++i) {
      const QByteArray key = headers_[i].first.toLower();
      const auto at = fieldAt.constFind(key);
      if (at == fieldAt.cend()) {
        fieldAt.insert(key, fields);
        if (i != fields) headers_[fields] = std::move(headers_[i]);
        ++fields;
        continue;
      }
      QByteArray& joined = headers_[*at].second;
      const QByteArray& value = headers_[i].second;
      if (value.isEmpty()) continue;
      if (joined.isEmpty()) {
        joined = value;
        continue;
      }
      joined += key == "set-cookie" ? "\n" : ", ";
      joined += value;
    }
    headers_.resize(fields);
    // setRawHeader looks through all the reply holds at each call, which makes thousands of
    // names quadratic: only the headers Qt keeps a parsed value of go through it, the others join
    // the reply's own list (rawHeaderPairs()) directly, their names already unique, in order.
    // That list is where Qt 6.4 reads them back; from Qt 6.8 on it is a copy no reader sees.
    static_assert(QT_VERSION < QT_VERSION_CHECK(6, 5, 0),
                  "the reply's headers are written as Qt 6.4 keeps them: see README.md");
    auto& published = const_cast<QList<RawHeaderPair>&>(rawHeaderPairs());
    published.reserve(published.size() + fields);
    for (auto& [name, value] : headers_) {
      // Qt drops a header set to a null value; an empty one the server sent is kept.
      if (value.isNull()) value = QByteArray("", 0);
      if (parsedByQt(name)) {
        setRawHeader(name, value);
      } else {
        published.append({name, value});
      }
    }
    const auto header = [&](const char* name) {
      const auto at = fieldAt.constFind(QByteArray(name).toLower());
      return at == fieldAt.cend() ? QByteArray() : headers_[*at].second;
    };
    // Before a redirect is followed: its next hop carries what it set.
    saveCookies(header("Set-Cookie"));
    bool hasBody = verb_ != "HEAD" && status_ != 204 && status_ != 304;
    const QByteArray coding = header("Transfer-Encoding").toLower();
    const QByteArray length = header("Content-Length");
    if (!coding.isEmpty()) {
      // The last coding decides; an empty list element is none (RFC 9110 5.6.1).
      QByteArray last;
      for (const QByteArray& element : coding.split(',')) {
        if (const QByteArray trimmed = element.trimmed(); !trimmed.isEmpty()) last = trimmed;
      }
      framing_ = last == "chunked" ? Framing::chunked : Framing::close;
    } else if (fieldAt.contains("content-length")) {
      // Repeated, as some servers send it, it is one length written again.
      const QList<QByteArray> values = length.split(',');
      const std::optional<qint64> first = lengthOf(values.first().trimmed(), 10);
      bool ok = first.has_value();
      for (const QByteArray& value : values) ok = ok && lengthOf(value.trimmed(), 10) == first;
      if (!ok) {
        fail(QNetworkReply::ProtocolFailure,
             "answer's Content-Length is not one length: " +
                 QString::fromStdString(AnswerBound::excerpt(length.toStdString(), 60)));
        return false;
      }
      remaining_ = *first;
      total_ = remaining_;
      framing_ = Framing::length;
      if (remaining_ == 0) hasBody = false;
    } else {
      framing_ = Framing::close;
    }
    if (isRedirect(status_)) {
      const QByteArray location = header("Location");
      QUrl target = QUrl(QString::fromUtf8(location));
      if (!target.isValid()) target = QUrl(QString::fromLatin1(location));
      setAttribute(QNetworkRequest::RedirectionTargetAttribute, target);
      if (policy_ != QNetworkRequest::ManualRedirectPolicy) return redirect(location);
    }
    QPointer<ExchangeReply> alive(this);
    emit metaDataChanged();
    if (!alive || phase_ == Phase::done) return false;
    if (!hasBody) {
      complete();
      return false;
    }
    phase_ = Phase::body;
    return true;
  }

  // Room left for the body in what the reader has not yet read.
  qint64 room() const {
    const qint64 limit = readBufferSize();
    if (limit <= 0) return std::numeric_limits<qint64>::max();
    return std::max<qint64>(0, limit - unread_.size());
  }

  // Takes the next part of the body; false when it has to wait or the answer ended.
  bool readBody() {
    if (framing_ == Framing::chunked && chunkPart_ != ChunkPart::data) return readFraming();
    if (buffered() == 0 && !fill()) return false;
    qint64 take = std::min<qint64>(room(), buffered());
    if (framing_ == Framing::length) take = std::min(take, remaining_);
    if (framing_ == Framing::chunked) take = std::min(take, chunkLeft_);
    if (take <= 0) return false;
    if (inAt_ == 0 && take == in_.size()) {
      unread_ += std::exchange(in_, QByteArray());
    } else {
      unread_.append(in_.constData() + inAt_, take);
      inAt_ += take;
    }
    received_ += take;
    if (framing_ == Framing::length) remaining_ -= take;
    if (framing_ == Framing::chunked && (chunkLeft_ -= take) == 0) chunkPart_ = ChunkPart::dataEnd;
    QPointer<ExchangeReply> alive(this);
    emit downloadProgress(received_, total_);
    if (!alive || phase_ != Phase::body) return false;
    emit readyRead();
    if (!alive || phase_ != Phase::body) return false;
    if (framing_ == Framing::length && remaining_ == 0) {
      complete();
      return false;
    }
    return true;
  }

  // A chunk's size line, the line end after its data, or the trailers.
  bool readFraming() {
    const auto line =
        takeLine(framingBytes_, AnswerBound::kHeaderSection, "answer's chunked framing passes");
    if (!line) return false;
    if (chunkPart_ == ChunkPart::dataEnd) {
      if (!line->isEmpty()) {
        fail(QNetworkReply::ProtocolFailure, "answer's chunk does not end where its size says");
        return false;
      }
      chunkPart_ = ChunkPart::size;
      framingBytes_ = 0;
      return true;
    }
    if (chunkPart_ == ChunkPart::trailer) {
      if (line->isEmpty()) {
        complete();
        return false;
      }
      return true;
    }
    const qsizetype extension = line->indexOf(';');
    const QByteArray size = (extension < 0 ? *line : line->left(extension)).trimmed();
    const std::optional<qint64> sizeValue = lengthOf(size, 16);
    if (!sizeValue) {
      fail(QNetworkReply::ProtocolFailure,
           "answer's chunk size is not a size in hex digits: " +
               QString::fromStdString(AnswerBound::excerpt(size.toStdString(), 40)));
      return false;
    }
    chunkLeft_ = *sizeValue;
    if (chunkLeft_ == 0) {
      // The trailers, counted on with the last size line.
      chunkPart_ = ChunkPart::trailer;
    } else {
      chunkPart_ = ChunkPart::data;
      framingBytes_ = 0;
    }
    return true;
  }

  // The connection ended and all that came of it is read.
  void answerEnded() {
    if (phase_ == Phase::body && framing_ == Framing::close) {
      if (closeNotify_) {
        complete();
      } else {
        // Without close_notify whoever can end a TCP connection ends the answer where they like.
        fail(QNetworkReply::RemoteHostClosedError,
             socket_ && qobject_cast<QSslSocket*>(socket_.data())
                 ? "the connection closed without TLS's close_notify before the answer said it "
                   "ended"
                 : "the connection closed before the answer said it ended");
      }
      return;
    }
    fail(QNetworkReply::RemoteHostClosedError,
         QCoreApplication::translate("QHttp", "Connection closed"));
  }

  void peerEnded() {
    if (ended_) return;
    ended_ = true;
    if (phase_ == Phase::connecting) {
      fail(QNetworkReply::RemoteHostClosedError,
           QCoreApplication::translate("QHttp", "Connection closed"));
      return;
    }
    pump();
  }

  void socketError(QAbstractSocket::SocketError error) {
    if (phase_ == Phase::done || !socket_) return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
      // The OpenSSL backend names a close_notify so; a bare end of the TCP stream otherwise.
      if (socket_->errorString() == QSslSocket::tr("The TLS/SSL connection has been closed")) {
        closeNotify_ = true;
      }
      peerEnded();
      return;
    }
    if (route_.absoluteForm && phase_ == Phase::connecting &&
        (error == QAbstractSocket::HostNotFoundError ||
         error == QAbstractSocket::ConnectionRefusedError)) {
      // The socket reaches for the proxy itself.
      fail(error == QAbstractSocket::HostNotFoundError ? QNetworkReply::ProxyNotFoundError
                                                       : QNetworkReply::ProxyConnectionRefusedError,
           socket_->errorString());
      return;
    }
    switch (error) {
      case QAbstractSocket::ConnectionRefusedError:
        fail(QNetworkReply::ConnectionRefusedError,
             QCoreApplication::translate("QHttp", "Connection refused"));
        break;
      case QAbstractSocket::HostNotFoundError:
        fail(QNetworkReply::HostNotFoundError,
             QCoreApplication::translate("QHttp", "Host %1 not found").arg(request_.url().host()));
        break;
      case QAbstractSocket::SocketTimeoutError:
        fail(QNetworkReply::TimeoutError,
             QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
        break;
      case QAbstractSocket::SslHandshakeFailedError:
        fail(QNetworkReply::SslHandshakeFailedError,
             QCoreApplication::translate("QHttp", "SSL handshake failed") + QStringLiteral(": ") +
                 socket_->errorString());
        break;
      // Those the proxy reports; its name is added by fail().
      case QAbstractSocket::ProxyAuthenticationRequiredError:
        fail(QNetworkReply::ProxyAuthenticationRequiredError,
             QCoreApplication::translate("QHttp", "Proxy requires authentication"));
        break;
      case QAbstractSocket::ProxyConnectionRefusedError:
        fail(QNetworkReply::ProxyConnectionRefusedError, socket_->errorString());
        break;
      case QAbstractSocket::ProxyConnectionClosedError:
        fail(QNetworkReply::ProxyConnectionClosedError, socket_->errorString());
        break;
      case QAbstractSocket::ProxyConnectionTimeoutError:
        fail(QNetworkReply::ProxyTimeoutError, socket_->errorString());
        break;
      case QAbstractSocket::ProxyNotFoundError:
        fail(QNetworkReply::ProxyNotFoundError, socket_->errorString());
        break;
      case QAbstractSocket::ProxyProtocolError:
        fail(QNetworkReply::UnknownProxyError, socket_->errorString());
        break;
      case QAbstractSocket::SocketAccessError:
        // An HTTP proxy's refusal of the tunnel (403, 405).
        fail(proxied() ? QNetworkReply::ProxyConnectionRefusedError
                       : QNetworkReply::UnknownNetworkError,
             socket_->errorString());
        break;
      default: fail(QNetworkReply::UnknownNetworkError, socket_->errorString()); break;
    }
  }

  // A redirect the request's policy follows: checked as Qt checks it, then followed or, under
  // UserVerifiedRedirectPolicy, held until redirectAllowed().
  bool redirect(const QByteArray& location) {
    QUrl target = QUrl::fromEncoded(location);
    if (!target.isValid() || location.isEmpty()) {
      fail(QNetworkReply::ProtocolUnknownError,
           QCoreApplication::translate("QHttp", "Unknown protocol specified"));
      return false;
    }
    if (redirectsLeft_ <= 0) {
      fail(QNetworkReply::TooManyRedirectsError,
           QCoreApplication::translate("QHttp", "Too many redirects"));
      return false;
    }
    const QUrl prior = request_.url();
    target = prior.resolved(target);
    const QString scheme = target.scheme().toLower();
    if (scheme != "http" && scheme != "https") {
      fail(QNetworkReply::ProtocolUnknownError,
           QCoreApplication::translate("QHttp", "Unknown protocol specified"));
      return false;
    }
    const bool lessSafe = prior.scheme().toLower() == "https" && scheme == "http";
    const bool otherOrigin = prior.host() != target.host() || prior.scheme() != target.scheme() ||
                             prior.port() != target.port();
    if ((policy_ == QNetworkRequest::NoLessSafeRedirectPolicy && lessSafe) ||
        (policy_ == QNetworkRequest::SameOriginRedirectPolicy && otherOrigin)) {
      fail(QNetworkReply::InsecureRedirectError,
           QCoreApplication::translate("QHttp", "Insecure redirect"));
      return false;
    }
    // The redirect's own body is no part of the answer.
    dropSocket();
    redirectStatus_ = status_;
    redirectTarget_ = target;
    phase_ = Phase::redirectAsked;
    QPointer<ExchangeReply> alive(this);
    emit redirected(target);
    if (!alive) return false;
    if (phase_ == Phase::redirectAsked && policy_ != QNetworkRequest::UserVerifiedRedirectPolicy) {
      followRedirect();
    }
    return false;
  }

  void followRedirect() {
    --redirectsLeft_;
    // 301, 302, 303 and 305 go on as a GET (a HEAD stays one), without the body.
    if (redirectStatus_ != 307 && redirectStatus_ != 308 && verb_ != "HEAD") {
      verb_ = "GET";
      setOperation(QNetworkAccessManager::GetOperation);
      body_.reset();
      request_.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
      request_.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
    }
    const bool otherHost = request_.url().host() != redirectTarget_.host();
    request_.setUrl(redirectTarget_);
    setUrl(redirectTarget_);
    if (otherHost && !request_.peerVerifyName().isEmpty()) {
      // The next hop's handshake asks for its own host, as TlsPolicy asked for the first one's.
      QSslConfiguration configuration = request_.sslConfiguration();
      configuration.setSslOption(QSsl::SslOptionDisableServerNameIndication, false);
      request_.setSslConfiguration(configuration);
      TlsPolicy::verifyHostName(request_);
    }
    // Parsed values cleared by name, then the list at once (see headersDone).
    for (const char* name : kParsedByQt) setRawHeader(name, QByteArray());
    const_cast<QList<RawHeaderPair>&>(rawHeaderPairs()).clear();
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, QVariant());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QVariant());
    setAttribute(QNetworkRequest::RedirectionTargetAttribute, QVariant());
    status_ = 0;
    reason_.clear();
    headers_.clear();
    headBytes_ = 0;
    in_.clear();
    inAt_ = 0;
    ended_ = false;
    closeNotify_ = false;
    total_ = -1;
    received_ = 0;
    phase_ = Phase::connecting;
    connectHop();
  }

  void dropSocket() {
    if (lookupId_ != -1) {
      QHostInfo::abortHostLookup(lookupId_);
      lookupId_ = -1;
    }
    dropAttempts();
    if (!socket_) return;
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.data())) {
      sslConfiguration_ = ssl->sslConfiguration();
    }
    QAbstractSocket* socket = socket_;
    socket_ = nullptr;
    discard(socket);
  }

  void discard(QAbstractSocket* socket) {
    socket->disconnect(this);
    // Perhaps inside one of its own signals: closed and deleted once that returned.
    socket->setParent(nullptr);
    QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
    socket->deleteLater();
  }

  // The answer arrived whole.
  void complete() {
    if (phase_ == Phase::done) return;
    phase_ = Phase::done;
    dropSocket();
    QPointer<ExchangeReply> alive(this);
    if (status_ >= 400) {
      // As Qt does: the body stays readable, the call reads as failed with the server's reason.
      QString why =
          QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
              .arg(request_.url().toString(), QString::fromLatin1(reason_));
      if (status_ == 407 && route_.absoluteForm) {
        why += QStringLiteral(" (through proxy ") + proxyName(route_.proxy) + u')';
      }
      setError(errorOfStatus(status_), why);
      emit errorOccurred(error());
      if (!alive) return;
    }
    finish();
  }

  void fail(QNetworkReply::NetworkError code, const QString& why) {
    if (phase_ == Phase::done) return;
    // A connection through a proxy that failed names the proxy, whichever end refused.
    const bool viaProxy = phase_ == Phase::connecting && proxied();
    phase_ = Phase::done;
    dropSocket();
    setError(code, viaProxy
                       ? why + QStringLiteral(" (through proxy ") + proxyName(route_.proxy) + u')'
                       : why);
    QPointer<ExchangeReply> alive(this);
    emit errorOccurred(code);
    if (alive) finish();
  }

  void cancel() {
    if (isFinished()) return;
    phase_ = Phase::done;
    dropSocket();
    QNetworkReply::close();
    setError(QNetworkReply::OperationCanceledError,
             QCoreApplication::translate("QNetworkReplyHttpImpl", "Operation canceled"));
    QPointer<ExchangeReply> alive(this);
    emit errorOccurred(QNetworkReply::OperationCanceledError);
    if (alive) finish();
  }

  void finish() {
    if (isFinished()) return;
    setFinished(true);
    QPointer<ExchangeReply> alive(this);
    emit readChannelFinished();
    if (alive) emit finished();
  }

  QNetworkRequest request_;
  QByteArray verb_;
  std::optional<QByteArray> body_;
  QNetworkRequest::RedirectPolicy policy_ = QNetworkRequest::NoLessSafeRedirectPolicy;
  int redirectsLeft_ = 0;
  int redirectStatus_ = 0;
  QUrl redirectTarget_;
  QPointer<QAbstractSocket> socket_;
  Route route_;  // of the hop under way
  // A direct hop's race: its host's lookup, the addresses in the order tried, the attempts under
  // way.
  int lookupId_ = -1;
  quint16 port_ = 0;
  QList<QHostAddress> addresses_;
  qsizetype nextAddress_ = 0;
  QList<QAbstractSocket*> attempts_;
  QTimer attemptDelay_;
  QSslConfiguration sslConfiguration_;
  Phase phase_ = Phase::connecting;
  bool pumping_ = false;
  bool pumpQueued_ = false;
  bool ended_ = false;        // the connection ended (TCP or TLS)
  bool closeNotify_ = false;  // and TLS said so first
  QByteArray in_;             // raw bytes read, not yet parsed from inAt_ on
  qsizetype inAt_ = 0;
  QByteArray unread_;  // body bytes for the reader
  qint64 headBytes_ = 0;
  int status_ = 0;
  QByteArray reason_;
  QList<QPair<QByteArray, QByteArray>> headers_;
  Framing framing_ = Framing::close;
  qint64 remaining_ = 0;
  qint64 total_ = -1;
  qint64 received_ = 0;
  ChunkPart chunkPart_ = ChunkPart::size;
  qint64 chunkLeft_ = 0;
  qint64 framingBytes_ = 0;
};

}  // namespace

HttpExchangeManager::HttpExchangeManager(QByteArray userAgent, QObject* parent)
    : QNetworkAccessManager(parent), userAgent_(std::move(userAgent)) {}

QNetworkReply* HttpExchangeManager::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData) {
  const QString scheme = request.url().scheme().toLower();
  if (scheme != "http" && scheme != "https") {
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
  }
  std::optional<QByteArray> body;
  if (outgoingData != nullptr) body = outgoingData->readAll();
  QNetworkRequest named = request;
  if (!userAgent_.isEmpty() && !named.hasRawHeader("User-Agent")) {
    named.setRawHeader("User-Agent", userAgent_);
  }
  return new ExchangeReply(this, named, verbOf(op, request), std::move(body));
}

}  // namespace kestro
