#include "server/TessilInfo.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <iostream>
#include <memory>

#include "logging/KestroLogger.h"
#include "logging/TlsPolicy.h"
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

void TessilInfo::populate(const std::string& host, std::function<void()> completed,
                          std::function<void()> failed, bool tellUser) {
  const std::string urlText = host + "/" + FILENAME;
  KLOG_VERBOSE(kPopulateLabel, "Attempting to load tessil.info from " + urlText);
  // Every failure ends alike, so that callers retry it and the user hears of it.
  auto fail = [this, tellUser, failed = std::move(failed)](const std::string& why) {
    std::cout << "Error: " << why << std::endl;
    KLOG_WARN(kPopulateLabel, "Server configuration not loaded: " + why);
    if (tellUser) {
      appDelegate().notifyHostConnectionError();
    }
    if (failed) failed();
  };
  if (auto why = unusableHost(host)) {
    // Told after this returns, like every other outcome.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [fail, why = *why] { fail(why); }, Qt::QueuedConnection);
    return;
  }
  const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);

  HttpTransport::onMainThread([this, host, url, completed = std::move(completed),
                               fail = std::move(fail)]() mutable {
    QNetworkRequest request(url);
    request.setSslConfiguration(HttpTransport::sslConfiguration());
    TlsPolicy::verifyHostName(request);
    HttpTransport::verifyRedirects(request);
    QNetworkReply* reply = HttpTransport::manager().get(request);
    auto redirectRefused = std::make_shared<std::optional<std::string>>();
    HttpTransport::guardRedirects(reply, url, false, [redirectRefused](const std::string& reason) {
      *redirectRefused = reason;
      KLOG_ERROR(kPopulateLabel, "Redirect not followed: " + reason);
    });
    auto certificateRefusal = std::make_shared<std::string>();
    TlsPolicy::guardHostName(reply, [certificateRefusal](const std::string& reason) {
      *certificateRefusal = "Server certificate refused: " + reason;
      KLOG_ERROR(kPopulateLabel, *certificateRefusal);
    });
    auto timedOut = std::make_shared<bool>(false);
    QTimer::singleShot(HttpTransport::defaultTimeout(), reply, [reply, timedOut] {
      *timedOut = true;
      reply->abort();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [this, host, reply, timedOut, redirectRefused, certificateRefusal,
         completed = std::move(completed), fail = std::move(fail)] {
          reply->deleteLater();
          // The redirect's own answer is no file to read.
          if (*redirectRefused) {
            fail("Redirect not followed: " + **redirectRefused);
            return;
          }
          const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
          if (!status.isValid() || *timedOut) {
            fail(*timedOut                      ? std::string("The request timed out.")
                 : !certificateRefusal->empty() ? *certificateRefusal
                                                : reply->errorString().toStdString());
            return;
          }
          // An error page is no configuration: read as one, it would leave the clients
          // without an API address for the rest of the run.
          if (status.toInt() < 200 || status.toInt() > 299) {
            fail("tessil.info answered with status " + std::to_string(status.toInt()));
            return;
          }
          QByteArray data = reply->readAll();
          QStringDecoder utf8(QStringDecoder::Utf8);
          QString text = utf8.decode(data);
          if (utf8.hasError()) {
            fail("tessil.info is not UTF-8 text");
            return;
          }
          std::string content = text.toStdString();
          KLOG_VERBOSE(kPopulateLabel,
                       KnownSecrets::shared().masked("Content from tessil.info:\n" + content));
          auto [api, ui] = parse(content);
          if (isBlank(api)) {
            fail("tessil.info names no API address");
            return;
          }
          apiUrl = api;
          kestroUiUrl = ui;
          loadedHost = host;
          KLOG_VERBOSE(kPopulateLabel, KnownSecrets::shared().masked(description()));
          if (completed) completed();
        });
  });
}

}  // namespace kestro
