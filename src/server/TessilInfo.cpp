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

void TessilInfo::populate(const std::string& host, std::function<void()> completed,
                          std::function<void()> failed) {
  const std::string urlText = host + "/" + FILENAME;
  KLOG_VERBOSE("populate(from:completed:)", "Attempting to load tessil.info from " + urlText);
  // Told after this returns, like every other outcome.
  auto failLater = [&failed] {
    if (failed) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(failed),
                                Qt::QueuedConnection);
    }
  };
  QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    failLater();
    return;
  }
  std::string refusal;
  if (!HttpTransport::isAllowedUrl(url, &refusal)) {
    KLOG_ERROR("populate(from:completed:)", "Not loading " + urlText + ": " + refusal);
    failLater();
    return;
  }

  HttpTransport::onMainThread([this, host, url, completed = std::move(completed),
                               failed = std::move(failed)]() mutable {
    QNetworkRequest request(url);
    request.setSslConfiguration(HttpTransport::sslConfiguration());
    HttpTransport::verifyRedirects(request);
    QNetworkReply* reply = HttpTransport::manager().get(request);
    auto redirectRefused = std::make_shared<bool>(false);
    HttpTransport::guardRedirects(reply, url, false, [redirectRefused](const std::string& reason) {
      *redirectRefused = true;
      KLOG_ERROR("populate(from:completed:)", "Redirect not followed: " + reason);
    });
    auto certificateRefusal = std::make_shared<std::string>();
    TlsPolicy::guardHostName(reply, [certificateRefusal](const std::string& reason) {
      *certificateRefusal = "Server certificate refused: " + reason;
      KLOG_ERROR("populate(from:completed:)", *certificateRefusal);
    });
    auto timedOut = std::make_shared<bool>(false);
    QTimer::singleShot(HttpTransport::defaultTimeout(), reply, [reply, timedOut] {
      *timedOut = true;
      reply->abort();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [this, host, reply, timedOut, redirectRefused, certificateRefusal,
         completed = std::move(completed), failed = std::move(failed)] {
          reply->deleteLater();
          // Already logged; the redirect's own answer is no file to read.
          if (*redirectRefused) {
            if (failed) failed();
            return;
          }
          bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
          if (!answered || *timedOut) {
            std::string why = *timedOut                      ? std::string("The request timed out.")
                              : !certificateRefusal->empty() ? *certificateRefusal
                                                             : reply->errorString().toStdString();
            std::cout << "Error: " << why << std::endl;
            appDelegate().notify("Host connection error", std::nullopt,
                                 "Please try entering correct host URL or check your network "
                                 "connection.",
                                 false);
            if (failed) failed();
            return;
          }
          QByteArray data = reply->readAll();
          QStringDecoder utf8(QStringDecoder::Utf8);
          QString text = utf8.decode(data);
          // An empty answer is an empty file: both URLs become empty and start-up goes on.
          if (utf8.hasError()) {
            KLOG_WARN("populate(from:completed:)",
                      std::string("Ignoring tessil.info: the answer is not UTF-8 text"));
            if (failed) failed();
            return;
          }
          std::string content = text.toStdString();
          KLOG_VERBOSE("populate(from:completed:)",
                       KnownSecrets::shared().masked("Content from tessil.info:\n" + content));
          auto [api, ui] = parse(content);
          apiUrl = api;
          kestroUiUrl = ui;
          loadedHost = host;
          KLOG_VERBOSE("populate(from:completed:)", KnownSecrets::shared().masked(description()));
          if (completed) completed();
        });
  });
}

}  // namespace kestro
