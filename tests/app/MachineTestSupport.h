#pragma once

// Shared by the machine-event tests: the shared objects in the state a started client has
// (without the delegate's start-up), a network namespace entered once per process, and readers
// of the reports that reached the reference server.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netdisco/NetworkData.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "records/Uuid.h"
#include "refserver/RefServer.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/LocationConnection.h"
#include "server/ServerTestSupport.h"
#include "server/TessilInfo.h"

namespace kestro::test {

constexpr const char* kDiscoverEndpoint = "POST /kestro-service/locations/discover";
constexpr const char* kDownloadsEndpoint = "GET /admin-service/client/downloads";
constexpr const char* kClientDeviceId = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* kClientSecret =
    "5e8c0a4f6d2b7e9a1c3f5b7d9e0a2c4f6b8d0e2a4c6e8f0b2d4f6a8c0e2b4d6f";

// The process leaves the host's network once; every later test of the process stays in that
// namespace, because threads that Qt starts for HTTP keep the namespace they were born in.
inline bool enterPrivateNetwork() {
  static const bool entered = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return entered;
}

inline void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Points the shared clients at `server`, loads the device credentials and logs in, as start-up
// does before its timer; then start-up counts as done.
inline void startClient(RefServer& server) {
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
  TessilInfo::shared().apiUrl = server.baseUrl();
  TessilInfo::shared().kestroUiUrl = "https://portal.example.test";
  AuthServiceClient::shared().endpoint = server.baseUrl();
  KestroServiceClient::shared().endpoint = server.baseUrl();
  AdminServiceClient::shared().endpoint = server.baseUrl();
  // The report controller's hooks to the other clients, as the composition wires them.
  LocationConnection::shared();
  AdminServiceClient::shared().readyForServer = [] {
    const AppState& state = AppState::shared();
    return state.initDone && !state.sleeping && !state.offline;
  };

  AppState& state = AppState::shared();
  state.initDone = false;
  state.sleeping = false;
  state.offline = false;
  state.lastNetworkData.reset();
  state.deviceId = Uuid::parse(kClientDeviceId);
  state.secret = kClientSecret;
  int status = 0;
  AuthServiceClient::shared().loginWithStatus(
      DeviceLoginTO{*state.deviceId, kClientSecret, std::nullopt},
      [&](int s, const AuthResultTO& result) {
        status = s;
        JsonWebToken::shared().update(result);
      });
  ASSERT_TRUE(waitFor([&] { return status != 0; }));
  ASSERT_EQ(status, 200);
  state.loggedIn = true;
  state.initDone = true;
  server.clearRequests();
}

inline void stopClient() {
  AppState& state = AppState::shared();
  state.initDone = false;
  state.sleeping = false;
  state.offline = false;
  state.lastNetworkData.reset();
  NetworkData::shared().reset();
  waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
  HttpTransport::manager().clearConnectionCache();
}

// The interface records of the reports that reached the server, in order.
inline std::vector<nlohmann::json> reportedDevices(const RefServer& server) {
  std::vector<nlohmann::json> out;
  for (const auto& request : server.requestsTo(kDiscoverEndpoint)) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    out.push_back(body.is_object() && body.contains("device") ? body["device"][0]
                                                              : nlohmann::json());
  }
  return out;
}

}  // namespace kestro::test
