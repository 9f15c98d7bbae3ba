#include "server/AdminServiceClient.h"

#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "logging/KestroLogger.h"
#include "records/Bundle.h"
#include "records/ClientDownloadTO.h"
#include "records/HttpsUrl.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/JsonWebToken.h"
#include "server/KnownSecrets.h"

namespace kestro {

namespace {

constexpr std::chrono::seconds kCheckInterval{43200};
constexpr std::size_t kOwnEntry = 2;

bool isDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string withoutLeadingZeros(const std::string& s) {
  auto first = s.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : s.substr(first);
}

}  // namespace

bool isLaterBuild(const std::string& runningPart, const std::string& serverPart) {
  if (isDecimal(runningPart) && isDecimal(serverPart)) {
    std::string a = withoutLeadingZeros(runningPart);
    std::string b = withoutLeadingZeros(serverPart);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  // UTF-8 byte order is Unicode code point order.
  return runningPart < serverPart;
}

AdminServiceClient& AdminServiceClient::shared() {
  static AdminServiceClient* instance = new AdminServiceClient();
  return *instance;
}

AdminServiceClient::AdminServiceClient()
    : AdminServiceClient(Bundle::main().appVersion().value_or(std::string()),
                         Bundle::main().buildNumber().value_or(std::string())) {}

AdminServiceClient::AdminServiceClient(std::string version, std::string buildNum)
    : version(std::move(version)),
      buildNum(std::move(buildNum)),
      currentTime(std::chrono::system_clock::now()) {}

AdminServiceClient::~AdminServiceClient() = default;

AppDelegate& AdminServiceClient::appDelegate() const {
  return AppDelegate::current();
}

void AdminServiceClient::applicationUpdate(
    std::function<void(int status, const ClientDownloadTO& entry)> completed) {
  constexpr const char* label = "applicationUpdate(completed:)";
  const std::string urlText = endpoint + path + "/client/downloads";
  HttpHeaders headers = defaultHeaders;
  if (!readyForServer || !readyForServer()) return;
  JsonWebToken& jwt = JsonWebToken::shared();
  if (!jwt.accessToken) {
    KLOG_WARN(label, std::string("JWT is missing"));
    return;
  }
  if (jwt.willExpire(10)) {
    if (refreshJwtRequest && !renewalUnderWay_) {
      renewalUnderWay_ = true;
      refreshJwtRequest([this, completed = std::move(completed)](bool renewed) mutable {
        renewalUnderWay_ = false;
        if (renewed) applicationUpdate(std::move(completed));
      });
    }
    return;
  }
  setHeader(headers, "Authorization", "Bearer " + *jwt.accessToken);
  ApiRequest request;
  request.method = "GET";
  request.urlText = urlText;
  request.headers = std::move(headers);
  request.secrets = {*jwt.accessToken};
  request.operation = label;
  request.maxAnswerBytes = AnswerBound::kUpdateList;
  requestUnderWay_ = true;
  send(
      std::move(request),
      [this, urlText, completed = std::move(completed)](const ApiResponse& response) {
        requestUnderWay_ = false;
        KLOG_DEBUG(label, response.debugDescription());
        std::string failure = response.statusFailure();
        Decoded<std::vector<ClientDownloadTO>> list;
        if (failure.empty()) {
          list = decodeList<ClientDownloadTO>(response.body, JsonReader::plain);
          if (!list) {
            failure = decodeFailure(list.message(), response);
          } else if (list.value->size() <= kOwnEntry) {
            // The answer lacks this client's entry: a failed check, not a read past the end.
            failure = "the answer holds " + std::to_string(list.value->size()) +
                      " entries; this client's is the third";
          }
        }
        if (!failure.empty()) {
          const std::string status = response.statusOptionalText() + response.refusalText();
          KLOG_ERROR(label, "Error accessing " + urlText + ". Status: " + status);
          KLOG_DEBUG(label, "Error: " + failure);
          completed(response.calledStatus(), ClientDownloadTO{});
          return;
        }
        completed(response.status, (*list.value)[kOwnEntry]);
      },
      // An earlier session's list: nothing of it is compared or kept.
      [this] { requestUnderWay_ = false; });
}

void AdminServiceClient::update() {
  // A request under way, or the token renewal it waits for, counts as this check: triggers that
  // come before its answer would otherwise each start one, since the next check time moves only
  // with the answer.
  if (requestUnderWay_ || renewalUnderWay_ || std::chrono::system_clock::now() < currentTime)
    return;
  applicationUpdate([this](int, const ClientDownloadTO& entry) { compare(entry); });
}

void AdminServiceClient::sessionEnded() {
  updateURL.clear();
  refusedLink_.clear();
  if (noticeTimer_) noticeTimer_->stop();
}

void AdminServiceClient::compare(const ClientDownloadTO& entry) {
  constexpr const char* label = "update()";
  // The entry's texts are the server's.
  const KnownSecrets& known = KnownSecrets::shared();
  // The link as it is checked is the link kept: blanks around it are no part of it.
  const std::string link =
      QString::fromStdString(entry.downloadLink.value_or(std::string())).trimmed().toStdString();
  if (link.empty()) {
    KLOG_DEBUG(label, std::string("Admin service download link URL was blank"));
  } else if (!isHttpsUrl(QUrl(QString::fromStdString(link), QUrl::StrictMode))) {
    // The desktop opens the link in its handler for the scheme, so only web downloads are kept.
    KLOG_WARN(label,
              known.masked("Admin service download link is not an https URL, ignored: " + link));
    // A later build offered where it cannot be opened: the user would otherwise never hear of
    // it. Told once for each link.
    if (entry.clientBuildNumber &&
        isLaterBuild(buildNumberPart(buildNum), buildNumberPart(*entry.clientBuildNumber)) &&
        link != refusedLink_) {
      refusedLink_ = link;
      appDelegate().notify(
          "Update not offered", std::nullopt,
          "The server offers version " + entry.clientVersion.value_or("unknown") +
              " at an address that is not a secure https address, so it is not offered here. "
              "Please tell your administrator.",
          false);
    }
  } else if (!entry.clientBuildNumber) {
    KLOG_WARN(label, std::string("Build number is missing from server response"));
    return;
  } else {
    KLOG_INFO(label,
              known.masked("Comparing build " + buildNum + " against " + *entry.clientBuildNumber));
    if (isLaterBuild(buildNumberPart(buildNum), buildNumberPart(*entry.clientBuildNumber))) {
      KLOG_INFO(label, known.masked("URL to be opened " + link));
      const std::string title =
          "Download update - Version: " + entry.clientVersion.value_or("unknown");
      // The session's own timer: a session that ends before it fires takes the notice with it.
      if (!noticeTimer_) {
        noticeTimer_ = std::make_unique<QTimer>();
        noticeTimer_->setSingleShot(true);
      }
      noticeTimer_->disconnect();
      QObject::connect(noticeTimer_.get(), &QTimer::timeout, noticeTimer_.get(), [title] {
        AppDelegate::current().notify(title, std::nullopt,
                                      "Click here to download the latest version.", true);
      });
      noticeTimer_->start(noticeDelay);
      updateURL = link;
      appDelegate().buildMenuFor(4);
    } else {
      appDelegate().buildMenuFor(3);
    }
  }
  currentTime = std::chrono::system_clock::now() + kCheckInterval;
}

}  // namespace kestro
