#pragma once

#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netdisco/NetworkData.h"
#include "records/EmergencyResponseLocationTO.h"
#include "records/NetMonitorLocationRequestTO.h"
#include "records/Uuid.h"
#include "server/AppDelegate.h"
#include "server/BootClock.h"
#include "server/FailureStreak.h"

namespace kestro {

class AppState;
class AuthServiceClient;
class JsonWebToken;
class KestroServiceClient;

// The location report controller: decides when the network surroundings are reported, composes
// the request from the live snapshot, renews an expired token first and acts on the answer.
// Main thread only, so overlapping triggers are serialised by the event loop.
class LocationConnection {
public:
  using Clock = std::chrono::system_clock;

  // Where the controller reaches the platform; tests replace them.
  struct Hooks {
    std::function<void(NetworkData&)> populate;              // refreshes an empty snapshot
    std::function<std::optional<std::string>()> gatewayMac;  // fresh gateway lookup
    std::function<Clock::time_point()> now;
    std::function<bool(const QUrl&)> openUrl;  // the default browser
    // The clock of a server's Retry-After; unset: the boot clock.
    std::function<BootClock::time_point()> bootNow;
  };
  static Hooks defaultHooks();

  // How a token renewal ended; `completed` of refreshJWTRequest(completed:) runs for the first
  // three. `dropped`: the session changed while it was under way (another server, another device
  // id), so its answer was not used.
  enum class RefreshOutcome { refreshed, loggedIn, unauthorized, failed, dropped };

  // The instance every trigger uses. The application connects the daily report of a login and
  // the update check's readiness and token renewal to it once, where it composes the client.
  static LocationConnection& shared();

  LocationConnection(AuthServiceClient& auth, KestroServiceClient& kestro, NetworkData& netData,
                     AppState& appState, JsonWebToken& jwt, Hooks hooks = defaultHooks());
  LocationConnection(const LocationConnection&) = delete;
  LocationConnection& operator=(const LocationConnection&) = delete;

  AppDelegate& appDelegate() const { return AppDelegate::current(); }

  // The earliest time at which the location page may be opened again.
  Clock::time_point currentTime;

  // Every report trigger calls this: composes a request from the snapshot when allowed.
  void sendNetDiscoRequest();
  // The request for a snapshot: the device, its one interface record, the scanned networks and
  // the gateway's MAC address when known.
  static NetMonitorLocationRequestTO composeRequest(const NetworkData& snapshot,
                                                    const Uuid& deviceId,
                                                    std::optional<std::string> gatewayMac);
  // Sends the request when the snapshot is neither reported nor already on its way.
  void sendNetDiscoRequest(const NetMonitorLocationRequestTO& request);

  // Forgets what was reported and what is under way, so that the next trigger reports the
  // snapshot even when it did not change: for a server that has not heard of this device yet.
  void forgetReportedSnapshot();

  // Renews the access token, falling back to a device login; `completed` runs once a usable
  // token is held, and also after the login was refused as unauthorized.
  void refreshJWTRequest(std::function<void()> completed);
  // The same renewal, telling every outcome, so that a caller can avoid renewing in a loop.
  void renewToken(std::function<void(RefreshOutcome)> finished);

  // What the server made of a report: notices, the remembered ERL, the location page.
  void handleErl(const EmergencyResponseLocationTO& erl, const std::string& accessToken,
                 const Uuid& deviceId);
  void openLocationPage(int status, const std::string& address);

  // Requests sent or waiting for a token whose answer has not arrived.
  std::size_t requestsUnderWay() const { return underWay_.size(); }
  // Location page addresses asked for and not yet answered.
  std::size_t pageRequestsUnderWay() const { return pageRequests_; }
  // Token renewals waiting for the server.
  std::size_t renewalsUnderWay() const { return renewals_; }

  // Reports in a row that failed (no answer, a time-out, a status other than 2xx, an
  // undecodable answer, or a token renewal that failed).
  std::size_t failedReportsInARow() const { return failedReports_.failures(); }

private:
  // How a request ended: answered with success, failed at the server, or dropped by the client
  // (its guards, a refused registration), which says nothing about the server.
  enum class Ending { reported, failed, dropped };

  struct UnderWay {
    std::uint64_t sequence;
    NetworkData snapshot;
  };

  bool mayReport() const;
  void send(const NetMonitorLocationRequestTO& request, std::uint64_t sequence, bool renewed);
  // Renews the token and sends the request once more with `renewed` set; a renewal that gives
  // no token ends the request.
  void renewAndSend(const NetMonitorLocationRequestTO& request, std::uint64_t sequence);
  void finish(std::uint64_t sequence, Ending ending);
  // Tells the user once that reports keep failing; a successful report allows it again.
  void reportFailed();

  AuthServiceClient& auth_;
  KestroServiceClient& kestro_;
  NetworkData& netData_;
  AppState& appState_;
  JsonWebToken& jwt_;
  Hooks hooks_;

  // Answers that arrive after this controller is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::vector<UnderWay> underWay_;
  std::size_t pageRequests_ = 0;
  std::size_t renewals_ = 0;
  std::uint64_t nextSequence_ = 1;
  std::uint64_t reportedSequence_ = 0;
  FailureStreak failedReports_;
};

// The location page address with its exchange token replaced by the mask text, for log lines.
std::string maskedPageAddress(const std::string& address);
// Whether the location page address carries an exchange token; a failed exchange leaves it
// empty, and without one the portal cannot show the device's page.
bool carriesExchangeToken(const std::string& address);

}  // namespace kestro
