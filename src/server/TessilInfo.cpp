#include "server/TessilInfo.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <iostream>
#include <memory>

#include "http/AnswerBound.h"
#include "http/TlsPolicy.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/HttpTransport.h"
#include "server/KnownSecrets.h"

namespace kestro {

namespace {

constexpr char kPopulateLabel[] = "populate(from:completed:)";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at every line ending: LF, CR, CRLF, U+2028 and U+2029.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      out.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.push_back(std::move(current));
      current.clear();
      i += 2;
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

// The text between the first and the second "=", or nothing without any "=".
std::optional<std::string> valueOf(const std::string& line) {
  auto first = line.find('=');
  if (first == std::string::npos) return std::nullopt;
  auto second = line.find('=', first + 1);
  return line.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

// The client's own cap: each hop is a request of its own, which Qt does not count.
constexpr int kMaxRedirects = 50;

// What ended a request before its answer could be read, as the reply's guards saw it, and the
// body as the size guard decoded it.
struct FetchGuards {
  std::string certificateRefusal;
  std::string answerRefusal;
  bool timedOut = false;
  std::shared_ptr<AnswerBound::Body> body;
};

// Sends the GET of `url` under the transport's rules: its trusted CAs and host name, the
// configuration's size bound, and what is left of the fetch's time-out. A redirect comes back as
// the answer: followed by Qt, its request would keep the server name of the first host.
QNetworkReply* sendFetch(const QUrl& url, const QDeadlineTimer& deadline,
                         const std::shared_ptr<FetchGuards>& guards) {
  QNetworkRequest request(url);
  request.setSslConfiguration(HttpTransport::sslConfiguration());
  AnswerBound::prepare(request);
  TlsPolicy::verifyHostName(request);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = HttpTransport::manager().get(request);
  TlsPolicy::guardHostName(reply, [guards](const std::string& reason) {
    guards->certificateRefusal = "Server certificate refused: " + reason;
    KLOG_ERROR(kPopulateLabel, guards->certificateRefusal);
  });
  guards->body =
      AnswerBound::guard(reply, AnswerBound::kConfiguration,
                         [guards](const std::string& reason, const std::string& excerpt) {
                           guards->answerRefusal = "tessil.info " + reason;
                           if (!excerpt.empty()) guards->answerRefusal += "; it began: " + excerpt;
                         });
  QTimer::singleShot(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                     reply, [reply, guards] {
                       guards->timedOut = true;
                       reply->abort();
                     });
  return reply;
}

// Where the finished `reply` sends the client on, when it is a redirect that arrived whole: an
// empty URL when it names no usable target.
std::optional<QUrl> redirectTarget(QNetworkReply& reply, const FetchGuards& guards) {
  if (guards.timedOut || !guards.answerRefusal.empty() || !guards.certificateRefusal.empty()) {
    return std::nullopt;
  }
  const QVariant target = reply.attribute(QNetworkRequest::RedirectionTargetAttribute);
  if (!target.isValid()) return std::nullopt;
  // Resolved, a missing or broken Location would be the URL just fetched.
  const QUrl location = target.toUrl();
  if (location.isEmpty() || !location.isValid()) return QUrl();
  return reply.url().resolved(location);
}

// Why a redirect without a target ends the fetch, with the Location it came with, if any.
std::string noTarget(QNetworkReply& reply) {
  std::string why =
      "tessil.info answered with status " +
      std::to_string(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) +
      ", a redirect without a target";
  const QByteArray location = reply.rawHeader("Location");
  if (!location.isEmpty())
    why += " (Location: " + AnswerBound::excerpt(location.toStdString()) + ")";
  return why;
}

// Why the finished `reply` holds no file to read, or nothing when its body is one.
std::optional<std::string> replyFault(QNetworkReply& reply, const FetchGuards& guards) {
  if (!guards.answerRefusal.empty()) return guards.answerRefusal;
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (guards.timedOut) return std::string("The request timed out.");
  if (!status.isValid()) {
    return !guards.certificateRefusal.empty() ? guards.certificateRefusal
                                              : reply.errorString().toStdString();
  }
  // An error page is no configuration: read as one, it would leave the clients without an API
  // address for the rest of the run.
  if (status.toInt() < 200 || status.toInt() > 299) {
    return "tessil.info answered with status " + std::to_string(status.toInt());
  }
  return std::nullopt;
}

// The file's text from the finished `reply`, or nothing with why in `fault`.
std::optional<std::string> fileText(QNetworkReply& reply, const FetchGuards& guards,
                                    std::string& fault) {
  if (auto why = replyFault(reply, guards)) {
    fault = *why;
    return std::nullopt;
  }
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(QByteArray::fromStdString(guards.body->take()));
  if (utf8.hasError()) {
    fault = "tessil.info is not UTF-8 text";
    return std::nullopt;
  }
  std::string content = text.toStdString();
  KLOG_VERBOSE(kPopulateLabel,
               "Content from tessil.info:\n" +
                   AnswerBound::logged(KnownSecrets::shared().masked(content), content.size()));
  return content;
}

using FetchDone = std::function<void(std::optional<std::string> content, const std::string& fault)>;

void fetch(const QUrl& origin, const QUrl& url, int redirects, QDeadlineTimer deadline,
           FetchDone done);

// Reads the finished `reply` of a hop: a redirect that isAllowedRedirect accepts, measured
// against `origin`, becomes a request of its own; anything else ends the fetch.
void hopFinished(QNetworkReply& reply, const FetchGuards& guards, const QUrl& origin, int redirects,
                 QDeadlineTimer deadline, FetchDone done) {
  if (const auto target = redirectTarget(reply, guards)) {
    // The redirect's own answer is no file to read.
    std::string reason;
    if (target->isEmpty()) {
      done(std::nullopt, noTarget(reply));
    } else if (!HttpTransport::isAllowedRedirect(origin, *target, false, &reason)) {
      done(std::nullopt, "Redirect not followed: " + reason);
    } else if (redirects >= kMaxRedirects) {
      done(std::nullopt,
           "Redirect not followed: more than " + std::to_string(kMaxRedirects) + " redirects");
    } else {
      fetch(origin, *target, redirects + 1, deadline, std::move(done));
    }
    return;
  }
  std::string fault;
  auto content = fileText(reply, guards, fault);
  done(std::move(content), fault);
}

// Fetches `url`, reached after `redirects` redirects from `origin`, and calls `done` with the
// file's text, or with none and why. Every hop asks for and checks the name of its own host.
void fetch(const QUrl& origin, const QUrl& url, int redirects, QDeadlineTimer deadline,
           FetchDone done) {
  auto guards = std::make_shared<FetchGuards>();
  QNetworkReply* reply = sendFetch(url, deadline, guards);
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [origin, reply, redirects, deadline, guards, done = std::move(done)] {
                     reply->deleteLater();
                     hopFinished(*reply, *guards, origin, redirects, deadline, done);
                   });
}

}  // namespace

TessilInfo& TessilInfo::shared() {
  static TessilInfo* instance = new TessilInfo();
  return *instance;
}

AppDelegate& TessilInfo::appDelegate() const {
  return AppDelegate::current();
}

std::string TessilInfo::description() const {
  return "TessilInfo{\napiUrl: " + apiUrl.value_or("N/A") +
         "\nkestroUiUrl: " + kestroUiUrl.value_or("N/A") + "\n}";
}

bool TessilInfo::isValid() const {
  return !isBlank(apiUrl) && !isBlank(kestroUiUrl);
}

std::pair<std::string, std::string> TessilInfo::parse(const std::string& content) {
  std::string api, ui;
  const std::string apiKey = lower(API_URL);
  const std::string uiKey = lower(KESTRO_UI_URL);
  for (const std::string& line : lines(content)) {
    const std::string lowered = lower(line);
    // A key line without "=" is skipped; an earlier value stands.
    if (lowered.rfind(apiKey, 0) == 0) {
      if (auto v = valueOf(line)) api = *v;
    }
    if (lowered.rfind(uiKey, 0) == 0) {
      if (auto v = valueOf(line)) ui = *v;
    }
  }
  return {normalizedServerUrl(api), normalizedServerUrl(ui)};
}

std::optional<std::string> TessilInfo::unusableHost(const std::string& host) {
  if (isBlank(host)) return std::string("no host given");
  const std::string urlText = host + "/" + FILENAME;
  QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    return "not a URL with scheme and host: " + urlText;
  }
  std::string refusal;
  if (!HttpTransport::isAllowedUrl(url, &refusal)) return refusal;
  return std::nullopt;
}

void TessilInfo::fetchConfiguration(const std::string& host,
                                    std::function<void(const Configuration& fetched)> fetched,
                                    std::function<void()> failed, bool tellUser) {
  const std::string urlText = host + "/" + FILENAME;
  KLOG_VERBOSE(kPopulateLabel, "Attempting to load tessil.info from " + urlText);
  auto fail = failure(tellUser, std::move(failed));
  if (auto why = unusableHost(host)) {
    // Told after this returns, like every other outcome.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [fail, why = *why] { fail(why); }, Qt::QueuedConnection);
    return;
  }
  const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
  HttpTransport::onMainThread(
      [host, url, fetched = std::move(fetched), fail = std::move(fail)]() mutable {
        const QDeadlineTimer deadline(HttpTransport::defaultTimeout());
        fetch(url, url, 0, deadline,
              [host, fetched = std::move(fetched), fail = std::move(fail)](
                  std::optional<std::string> content, const std::string& fault) {
                Configuration configuration;
                const std::string why = content ? read(host, *content, configuration) : fault;
                if (!why.empty()) {
                  fail(why);
                } else if (fetched) {
                  fetched(configuration);
                }
              });
      });
}

void TessilInfo::take(const Configuration& configuration) {
  apiUrl = configuration.apiUrl;
  kestroUiUrl = configuration.portalUrl;
  loadedHost = configuration.host;
  KLOG_VERBOSE(kPopulateLabel, KnownSecrets::shared().masked(description()));
}

std::function<void(const std::string& why)> TessilInfo::failure(bool tellUser,
                                                                std::function<void()> failed) {
  return [this, tellUser, failed = std::move(failed)](const std::string& why) {
    const std::string told = KnownSecrets::shared().masked(why);
    // Escaped as in the log: the text may carry the host's line breaks and terminal escapes.
    std::cout << "Error: " << escapedLogText(told) << std::endl;
    KLOG_WARN(kPopulateLabel, "Server configuration not loaded: " + told);
    if (tellUser) {
      appDelegate().notifyHostConnectionError();
    }
    if (failed) failed();
  };
}

std::string TessilInfo::read(const std::string& host, const std::string& content,
                             Configuration& configuration) {
  auto [api, ui] = parse(content);
  if (isBlank(api)) return "tessil.info names no API address";
  // An address every call to would be refused is no configuration either.
  std::string refusal;
  if (!HttpTransport::isAllowedUrl(QUrl(QString::fromStdString(api)), &refusal)) {
    return "tessil.info names an API address the client refuses: " + refusal;
  }
  configuration = {api, ui, host};
  return {};
}

}  // namespace kestro
