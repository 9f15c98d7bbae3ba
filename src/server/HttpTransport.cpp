/*
 * Keeps one lazily created network manager, a child of the application with the client's user
 * agent, plus the rules every URL and redirect must pass: https anywhere, plain http only to
 * localhost or a loopback address, and no credentials carried to another origin. Requests marked
 * by verifyRedirects have each redirect checked by guardRedirects; the rest follow Qt's
 * no-downgrade policy. The default time-out is atomic so any thread may read it, and end deletes
 * the managers and waits for Qt's HTTP thread before exit.
 */
#include "server/HttpTransport.h"

#include <sys/utsname.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <cctype>

#include "http/AnswerBound.h"
#include "http/HttpExchange.h"
#include "http/TrustStore.h"
#include "logging/KestroLogger.h"
#include "records/ThreadEnd.h"
#include "server/ApiClient.h"

namespace kestro::HttpTransport {

namespace {

// Starts at AnswerBound::kTimeout; atomic, so reads and writes from different threads never mix
// halves.
std::atomic<long long> timeoutMs{AnswerBound::kTimeout.count()};

}  // namespace

QNetworkAccessManager& manager() {
  // The QPointer turns null once the manager is deleted, by end or with the application, so the
  // next call builds a fresh one.
  static QPointer<QNetworkAccessManager> instance;
  if (instance.isNull()) {
    // Every call through it names the client.
    instance = new HttpExchangeManager(QByteArray::fromStdString(userAgentHeader()),
                                       QCoreApplication::instance());
    // Requests that do not check their redirects themselves (verifyRedirects) follow them,
    // but never from https down to http.
    instance->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  }
  return *instance;
}

void dropCookies() {
  // The jar before is the manager's child, deleted with what it held.
  manager().setCookieJar(new QNetworkCookieJar());
}

void end() {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application no manager became its child; nothing to delete.
  if (!app) return;
  // Whatever the stack behind them, the managers are QNetworkAccessManagers owned by the
  // application. Qt waits for its HTTP thread for five seconds at most, and not at all where a
  // preloaded clock shifter breaks timed waits.
  qDeleteAll(app->findChildren<QNetworkAccessManager*>(Qt::FindDirectChildrenOnly));
  for (long id : threadsNamed("QNetworkAccessManager thread")) {
    // Waits up to five seconds for each thread bearing Qt's HTTP thread name, warning but going on
    // for one that stays.
    if (!waitForThreadEnd(id, std::chrono::seconds(5))) {
      KLOG_WARN("end()", std::string("Qt's HTTP thread has not ended; the client ends anyway"));
    }
  }
}

QSslConfiguration sslConfiguration() {
  return TrustStore::sslConfiguration();
}

bool addTrustedCaFile(const std::string& path) {
  return TrustStore::addCaFile(path);
}

std::chrono::milliseconds defaultTimeout() {
  return std::chrono::milliseconds(timeoutMs.load());
}

void setDefaultTimeout(std::chrono::milliseconds timeout) {
  timeoutMs.store(timeout.count());
}

bool isAllowedUrl(const QUrl& url, std::string* reason) {
  auto refuse = [&](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  if (!url.isValid() || url.host().isEmpty()) {
    // Fully encoded, as the clients escaped it, so that their secrets can be found and masked.
    return refuse("not a URL with scheme and host: " +
                  url.toString(QUrl::FullyEncoded).toStdString());
  }
  const QString scheme = url.scheme().toLower();
  // Any https URL with a host passes.
  if (scheme == "https") return true;
  if (scheme == "http") {
    const QString host = url.host();
    QHostAddress address(host);
    if (host.compare("localhost", Qt::CaseInsensitive) == 0 ||
        (!address.isNull() && address.isLoopback())) {
      return true;
    }
    return refuse("refusing plain http to " + host.toStdString() +
                  ": credentials would travel in clear; use https");
  }
  return refuse("unsupported URL scheme \"" + scheme.toStdString() + "\"; use https");
}

bool isAllowedRedirect(const QUrl& origin, const QUrl& target, bool carriesCredentials,
                       std::string* reason) {
  auto refuse = [&](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  const std::string targetText = target.toString(QUrl::FullyEncoded).toStdString();
  std::string why;
  // The target must first pass the plain URL rules on its own.
  if (!isAllowedUrl(target, &why)) return refuse("redirect to " + targetText + ": " + why);
  const QString from = origin.scheme().toLower();
  const QString to = target.scheme().toLower();
  if (from == "https" && to != "https") {
    return refuse("redirect from https down to plain http: " + targetText);
  }
  // Filling in the scheme's default port makes an omitted port equal an explicit one: https host A
  // and https host A:443 are one origin.
  auto defaultPort = [](const QString& scheme) { return scheme == "https" ? 443 : 80; };
  bool sameOrigin = from == to && origin.host().compare(target.host(), Qt::CaseInsensitive) == 0 &&
                    origin.port(defaultPort(from)) == target.port(defaultPort(to));
  // Without credentials a redirect may change host or port, as long as the scheme rules above
  // hold.
  if (carriesCredentials && !sameOrigin) {
    // The reason names only the origin's scheme, host and port, so its path, query and user info
    // stay out.
    const QUrl originHost = origin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                            QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    return refuse("redirect from " + originHost.toString().toStdString() +
                  " to another host, and the call carries credentials: " + targetText);
  }
  return true;
}

void verifyRedirects(QNetworkRequest& request) {
  // Qt then holds each redirect until redirectAllowed is emitted.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
}

void guardRedirects(QNetworkReply* reply, const QUrl& origin, bool carriesCredentials,
                    std::function<void(const std::string& reason)> refused) {
  QObject::connect(
      reply, &QNetworkReply::redirected, reply,
      [reply, origin, carriesCredentials, refused = std::move(refused)](const QUrl& location) {
        // Each hop is measured against where the call began.
        const QUrl target = reply->url().resolved(location);
        std::string reason;
        if (isAllowedRedirect(origin, target, carriesCredentials, &reason)) {
          emit reply->redirectAllowed();
          return;
        }
        refused(reason);
        // The refusal is reported before the reply is aborted.
        reply->abort();
      });
}

bool isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void onMainThread(std::function<void()> work) {
  if (isMainThread()) {
    work();
    return;
  }
  // Queued to the application object's thread, the main thread.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

std::string kernelVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return "0.0.0";
  // "6.1.0-13-amd64" -> 6, 1, 0; missing parts count as 0.
  std::string release = u.release;
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    // A part not starting with a digit ends parsing; the remaining parts stay 0.
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
    long value = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      // Clamped at 1000000 so a long run of digits cannot overflow the int cast.
      value = std::min(value * 10 + (release[i] - '0'), 1000000L);
      ++i;
    }
    parts[p] = static_cast<int>(value);
    // Example: 5.15-arch gives 5, then 15, then stops at the dash, so 5.15.0.
    if (i < release.size() && release[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace kestro::HttpTransport
