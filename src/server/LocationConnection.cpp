#include "server/LocationConnection.h"

#include <QDesktopServices>
#include <algorithm>

#include "logging/KestroLogger.h"
#include "netdisco/ShellUtils.h"
#include "records/AuthResultTO.h"
#include "records/Coding.h"
#include "records/Date.h"
#include "records/DeviceLoginTO.h"
#include "records/HttpsUrl.h"
#include "records/OptionalForm.h"
#include "records/StringHelpers.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/KeychainUtils.h"
#include "server/KnownSecrets.h"
#include "server/LoginAnswer.h"
#include "server/RetryAfter.h"
#include "server/TessilInfo.h"

namespace kestro {

namespace {

constexpr auto pageOpeningPause = std::chrono::seconds(60);

// Where the exchange token stands in a location page address, if it has the parameter.
std::optional<std::pair<std::size_t, std::size_t>> exchangeTokenRange(const std::string& address) {
  static const std::string tokenKey = "exToken=";
  static const std::string versionKey = "&versionUpdate=";
  auto start = address.find(tokenKey);
  if (start == std::string::npos) return std::nullopt;
  start += tokenKey.size();
  // The token goes in percent-encoded; it is still taken to run to the last parameter, so that
  // an address built any other way is masked whole too.
  auto end = address.rfind(versionKey);
  if (end == std::string::npos || end < start) end = address.size();
  return std::pair(start, end);
}

}  // namespace

std::string maskedPageAddress(const std::string& address) {
  auto range = exchangeTokenRange(address);
  if (!range) return address;
  return address.substr(0, range->first) + std::string(kMaskText) + address.substr(range->second);
}

bool carriesExchangeToken(const std::string& address) {
  auto range = exchangeTokenRange(address);
  if (!range) return false;
  // The token stands percent-encoded; an answer of blanks is no token either.
  QByteArray encoded =
      QByteArray::fromStdString(address.substr(range->first, range->second - range->first));
  return !isBlank(QUrl::fromPercentEncoding(encoded).toStdString());
}

LocationConnection::Hooks LocationConnection::defaultHooks() {
  return Hooks{
      [](NetworkData& data) { data.populate(); },
      [] { return getGateWayMacAddress(); },
      [] { return Clock::now(); },
      [](const QUrl& url) { return QDesktopServices::openUrl(url); },
      [] { return BootClock::now(); },
  };
}

LocationConnection& LocationConnection::shared() {
  static LocationConnection* instance =
      new LocationConnection(AuthServiceClient::shared(), KestroServiceClient::shared(),
                             NetworkData::shared(), AppState::shared(), JsonWebToken::shared());
  return *instance;
}

LocationConnection::LocationConnection(AuthServiceClient& auth, KestroServiceClient& kestro,
                                       NetworkData& netData, AppState& appState, JsonWebToken& jwt,
                                       Hooks hooks)
    : auth_(auth),
      kestro_(kestro),
      netData_(netData),
      appState_(appState),
      jwt_(jwt),
      hooks_(std::move(hooks)) {
  currentTime = hooks_.now();
}

bool LocationConnection::mayReport() const {
  return appState_.initDone && !appState_.sleeping && !appState_.offline;
}

void LocationConnection::sendNetDiscoRequest() {
  if (!mayReport()) return;
  if (!appState_.deviceId) {
    KLOG_WARN("sendNetDiscoRequest()", "Could not send Location request, device Id is nil");
    return;
  }
  if (!jwt_.accessToken) {
    KLOG_WARN("sendNetDiscoRequest()", "Could not send Location request, no JWT present");
    return;
  }
  if (netData_.isEmpty()) hooks_.populate(netData_);

  sendNetDiscoRequest(composeRequest(netData_, *appState_.deviceId, hooks_.gatewayMac()));
}

NetMonitorLocationRequestTO LocationConnection::composeRequest(
    const NetworkData& snapshot, const Uuid& deviceId, std::optional<std::string> gatewayMac) {
  NetMonitorLocationRequestTO request;
  request.deviceId = deviceId;
  request.device = std::vector<NetworkInterfaceTO>{snapshot.toNetworkInterfaceTO()};
  request.gatewayMac = std::move(gatewayMac);
  request.ssidList = snapshot.ssidList();
  return request;
}

void LocationConnection::sendNetDiscoRequest(const NetMonitorLocationRequestTO& request) {
  if (!mayReport()) return;
  const auto& last = appState_.lastNetworkData;
  if (netData_.equals(last ? &*last : nullptr)) {
    KLOG_INFO("sendNetDiscoRequest(_:)",
              "No network data changes detected, will not send location request.");
    return;
  }
  for (const UnderWay& pending : underWay_) {
    if (netData_.equals(&pending.snapshot)) {
      KLOG_INFO("sendNetDiscoRequest(_:)",
                "Location request for these network data is under way, will not send another.");
      return;
    }
  }
  // The snapshot counts as reported only once the location service has answered with success
  // (finish()); until then it is under way, and a failed request leaves it to the next trigger.
  std::uint64_t sequence = nextSequence_++;
  underWay_.push_back({sequence, netData_.copy()});
  send(request, sequence, false);
}

void LocationConnection::send(const NetMonitorLocationRequestTO& request, std::uint64_t sequence,
                              bool renewed) {
  if (!mayReport() || !appState_.deviceId || !jwt_.accessToken) {
    finish(sequence, Ending::dropped);
    return;
  }
  if (jwt_.isExpired()) {
    if (renewed) {
      // The server has just issued it, and the server judges it: sent once, without renewing
      // again. A refusal is a failed report, which the user is told of when it lasts.
      KLOG_WARN("sendNetDiscoRequest(_:)",
                std::string("Token looks expired right after its renewal, sending the location "
                            "request with it"));
    } else {
      KLOG_INFO("sendNetDiscoRequest(_:)",
                "Token expired at " + optionalForm(jwt_.accessTokenExpTime, [](auto expiry) {
                  return Date::fromTimeIntervalSince1970(double(expiry.time_since_epoch().count()))
                      .description();
                }));
      renewAndSend(request, sequence);
      return;
    }
  }
  std::string accessToken = *jwt_.accessToken;
  Uuid deviceId = *appState_.deviceId;
  auto alive = std::weak_ptr(alive_);
  kestro_.discover(
      request, accessToken,
      [this, alive, request, sequence, renewed, accessToken, deviceId](
          const EmergencyResponseLocationTO& erl, bool succeeded, int status) {
        if (alive.expired()) return;
        // A server that forgot the token (a restart) refuses it long before it expires. Renew it
        // once, as for an expired one; a second refusal is a failed report.
        if (status == 401 && !renewed) {
          KLOG_INFO("sendNetDiscoRequest(_:)",
                    "Location request unauthorized, renewing the token and sending it again");
          renewAndSend(request, sequence);
          return;
        }
        if (!succeeded) {
          // No answer is no "location not found": the snapshot stays unreported for the next
          // trigger, and the user hears of it only when the failure lasts.
          finish(sequence, Ending::failed);
          return;
        }
        finish(sequence, Ending::reported);
        handleErl(erl, accessToken, deviceId);
      },
      [this, alive, sequence] {
        if (!alive.expired()) finish(sequence, Ending::dropped);
      });
}

void LocationConnection::renewAndSend(const NetMonitorLocationRequestTO& request,
                                      std::uint64_t sequence) {
  renewToken([this, request, sequence](RefreshOutcome outcome) {
    // renewToken() only finishes while this controller is alive.
    if (outcome == RefreshOutcome::refreshed || outcome == RefreshOutcome::loggedIn) {
      send(request, sequence, true);
    } else {
      finish(sequence, outcome == RefreshOutcome::failed ? Ending::failed : Ending::dropped);
    }
  });
}

void LocationConnection::finish(std::uint64_t sequence, Ending ending) {
  auto it = std::find_if(underWay_.begin(), underWay_.end(),
                         [sequence](const UnderWay& u) { return u.sequence == sequence; });
  if (it == underWay_.end()) return;
  // Answers may arrive out of order; an older request never replaces a newer report.
  if (ending == Ending::reported && sequence > reportedSequence_) {
    appState_.lastNetworkData = std::move(it->snapshot);
    reportedSequence_ = sequence;
  }
  underWay_.erase(it);
  if (ending == Ending::reported) {
    failedReports_.succeeded();
  } else if (ending == Ending::failed) {
    reportFailed();
  }
}

void LocationConnection::reportFailed() {
  KLOG_WARN("sendNetDiscoRequest(_:)",
            std::string("Location request failed, it will be sent again with the next update"));
  // With the steady location update every 5 minutes, a server down for 10 minutes fails the
  // third report.
  const auto now = hooks_.now();
  if (!failedReports_.failed(now)) return;
  KLOG_WARN("sendNetDiscoRequest(_:)",
            std::to_string(failedReports_.failures()) +
                " location requests in a row have failed over " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::minutes>(failedReports_.lasted(now))
                        .count()) +
                " minutes, telling the user");
  appDelegate().notifyHostConnectionError();
}

void LocationConnection::forgetReportedSnapshot() {
  appState_.lastNetworkData.reset();
  // Answers still on their way came from the earlier server; they must not mark a snapshot as
  // reported again.
  underWay_.clear();
  reportedSequence_ = nextSequence_ - 1;
}

void LocationConnection::refreshJWTRequest(std::function<void()> completed) {
  renewToken([completed = std::move(completed)](RefreshOutcome outcome) {
    if (outcome == RefreshOutcome::failed || outcome == RefreshOutcome::dropped) return;
    if (completed) completed();
  });
}

void LocationConnection::renewToken(std::function<void(RefreshOutcome)> finished) {
  const char* label = "refreshJWTRequest(completed:)";
  if (!jwt_.accessToken) {
    KLOG_WARN(label, "JWT is missing");
    finished(RefreshOutcome::failed);
    return;
  }
  if (!jwt_.refreshTokenId) {
    KLOG_WARN(label, "Could not find refreshTokenId in JWT");
    finished(RefreshOutcome::failed);
    return;
  }
  ++renewals_;
  finished = [this, finished = std::move(finished)](RefreshOutcome outcome) {
    --renewals_;
    finished(outcome);
  };
  // A token belongs to the server and the device id it was issued to: an answer that comes in a
  // later session (another server, another device id) reaches no completion here, nor does it
  // count as a login; the renewal ends as dropped.
  auto alive = std::weak_ptr(alive_);
  auto dropped = [alive, finished] {
    if (!alive.expired()) finished(RefreshOutcome::dropped);
  };
  auth_.refreshJwtToken(
      *jwt_.accessToken, *jwt_.refreshTokenId,
      [this, alive, finished, dropped, label](const AuthResultTO& result,
                                              const std::string& error) {
        if (alive.expired()) return;
        if (isBlank(error)) {
          if (carriesAccessToken(result)) {
            jwt_.update(result);
            finished(RefreshOutcome::refreshed);
            return;
          }
          KLOG_WARN(label, std::string(isBlank(result.accessToken)
                                           ? "Token refresh answered without an access token"
                                           : "Token refresh answered with an access token that "
                                             "is no valid header value"));
        }
        const auto& apiUrl = TessilInfo::shared().apiUrl;
        if (!apiUrl || !appState_.deviceId || !appState_.secret) {
          finished(RefreshOutcome::failed);
          return;
        }
        const auto bootNow = hooks_.bootNow ? hooks_.bootNow() : BootClock::now();
        if (const auto wait = appState_.loginWait(bootNow); wait > std::chrono::milliseconds(0)) {
          KLOG_INFO(label, loginWaitText(wait));
          finished(RefreshOutcome::failed);
          return;
        }
        KLOG_VERBOSE(label, "Attempting to login using API URL " + *apiUrl);
        DeviceLoginTO login{*appState_.deviceId, *appState_.secret, makePlatformInfo()};
        auth_.loginWithRetryAfter(
            login,
            [this, alive, finished, label](int status, const AuthResultTO& result,
                                           std::optional<std::chrono::seconds> retryAfter) {
              if (alive.expired()) return;
              const LoginAnswer answer = takeLoginAnswer(status, result, LoginRoad::renewal,
                                                         appDelegate(), jwt_, appState_);
              // Counted with the application's own logins, and its Retry-After holds them all.
              appDelegate().renewalLoginAnswered(answer, retryAfter);
              switch (answer) {
                case LoginAnswer::loggedIn: finished(RefreshOutcome::loggedIn); break;
                case LoginAnswer::unregistered:
                  KLOG_WARN(label, "Unauthorized status received from login call " +
                                       std::to_string(status));
                  finished(RefreshOutcome::unauthorized);
                  break;
                case LoginAnswer::failed:
                  KLOG_WARN(label, failedLoginText(status, result));
                  finished(RefreshOutcome::failed);
                  break;
              }
            },
            dropped);
      },
      dropped);
}

void LocationConnection::handleErl(const EmergencyResponseLocationTO& erl,
                                   const std::string& accessToken, const Uuid& deviceId) {
  const char* label = "sendNetDiscoRequest(_:)";
  // The server's fields may carry a token.
  KLOG_INFO(label, KnownSecrets::shared().masked("Netdisco response " + dump(erl)));

  if (!erl.address && !erl.normalizedGeoCoords) {
    KLOG_INFO(label, "ERL not found, opening browser to ask user for location");
    appDelegate().notify("Location not found", std::nullopt, "Please add a location.", false);
    ++pageRequests_;
    auto alive = std::weak_ptr(alive_);
    auth_.buildLocationPageUrl(
        accessToken, deviceId,
        [this, alive](int status, const std::string& url) {
          if (alive.expired()) return;
          --pageRequests_;
          openLocationPage(status, url);
        },
        // An earlier session's exchange token is for its own server's portal: it opens nothing.
        [this, alive] {
          if (!alive.expired()) --pageRequests_;
        });
    return;
  }

  const std::optional<EmergencyResponseLocationTO>& last = appState_.lastErl;
  if (!erl.address) {
    const GeoCoordsTO& coords = *erl.normalizedGeoCoords;
    std::optional<double> lastLatitude, lastLongitude;
    if (last && last->normalizedGeoCoords) {
      lastLatitude = last->normalizedGeoCoords->latitude;
      lastLongitude = last->normalizedGeoCoords->longitude;
    }
    // Both coordinates must differ: a move along one axis only is not shown.
    if (lastLatitude == coords.latitude || lastLongitude == coords.longitude) return;
    auto number = [](const std::optional<double>& v) {
      return v ? doubleText(*v) : std::string("unknown");
    };
    std::string place =
        erl.addressEntityName ? *erl.addressEntityName : erl.name.value_or(std::string("unknown"));
    appDelegate().notify("Location found", std::nullopt,
                         "Location: " + place + "\nLatitude: " + number(coords.latitude) +
                             "\nLongtiude: " + number(coords.longitude),
                         false);
    appState_.lastErl = erl;
    return;
  }

  const std::optional<std::string>& address = erl.address->normalizedAddress;
  if (!address) {
    KLOG_WARN(label, "ERL received has no address");
    return;
  }
  if (last && last->address && last->address->normalizedAddress &&
      equalsIgnoreCase(last->address->normalizedAddress, address)) {
    return;
  }
  appDelegate().notify("Location found", std::nullopt,
                       "Location: " + erl.addressEntityName.value_or(std::string("unknown")) +
                           "\nAddress: " + *address + "\n",
                       false);
  appState_.lastErl = erl;
}

void LocationConnection::openLocationPage(int status, const std::string& address) {
  const char* label = "sendNetDiscoRequest(_:)";
  if (isBlank(address)) {
    KLOG_WARN(label, "Could not build Location page URL");
    return;
  }
  if (status != 200) {
    KLOG_WARN(label, "Non-Ok status received from request: " + std::to_string(status) +
                         ", cannot open URL");
    return;
  }
  if (hooks_.now() < currentTime) return;
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!isHttpsUrl(url)) {
    KLOG_WARN(label, "Location page URL is not a valid https URL, will not open it: " +
                         maskedPageAddress(address));
    return;
  }
  if (!carriesExchangeToken(address)) {
    KLOG_WARN(label, std::string("No exchange token received, cannot open URL"));
    return;
  }
  KLOG_INFO(label, "URL to be opened " + maskedPageAddress(address));
  hooks_.openUrl(url);
  currentTime = hooks_.now() + pageOpeningPause;
}

}  // namespace kestro
