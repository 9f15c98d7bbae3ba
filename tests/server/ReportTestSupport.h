#pragma once

// Shared by the location report tests: a clock the test moves by hand and a fixture around the
// report controller; the recording delegate and the waiting helper come from ServerTestSupport.

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "refserver/RefServer.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/LocationConnection.h"
#include "server/TessilInfo.h"

namespace kestro::test {

// Log lines of `level` ("INFO", "WARNING" ...) whose message starts with `text`.
template <class Capture>
std::size_t logged(Capture& log, const std::string& level, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : log.lines()) {
    n += line.rfind("[" + level + "] ", 0) == 0 && line.find(": " + text) != std::string::npos;
  }
  return n;
}

constexpr const char* kDiscover = "POST /kestro-service/locations/discover";
constexpr const char* kRefresh = "POST /auth-service/token/refresh";
constexpr const char* kLogin = "POST /auth-service/login/device";
constexpr const char* kDeviceId = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
constexpr const char* kSecret = "5e8c0a4f6d2b7e9a1c3f5b7d9e0a2c4f6b8d0e2a4c6e8f0b2d4f6a8c0e2b4d6f";

// A report controller wired to a reference server, with its own snapshot, state and token.
class ReportFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    auth.endpoint = server.baseUrl();
    kestro.endpoint = server.baseUrl();
    TessilInfo::shared().apiUrl = server.baseUrl();
    TessilInfo::shared().kestroUiUrl = "https://portal.example.test";

    state.initDone = true;
    state.deviceId = kestro::Uuid::parse(kDeviceId);
    state.secret = kSecret;
    netData.setBssid("00:00:5e:00:53:a1");
    netData.ipList().insert("192.0.2.10");

    LocationConnection::Hooks hooks;
    hooks.populate = [this](NetworkData&) { ++populateCalls; };
    hooks.gatewayMac = [this] { return gatewayMac; };
    hooks.now = [this] { return clock; };
    hooks.bootNow = [this] { return bootClock; };
    hooks.openUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    connection = std::make_unique<LocationConnection>(auth, kestro, netData, state, jwt, hooks);
  }

  void TearDown() override {
    // Let answers under way arrive while everything they touch still exists.
    waitFor([this] {
      return connection->requestsUnderWay() == 0 && connection->pageRequestsUnderWay() == 0;
    });
    // Closing the kept-alive connections lets the server stop without waiting them out.
    HttpTransport::manager().clearConnectionCache();
    TessilInfo::shared().apiUrl.reset();
    TessilInfo::shared().kestroUiUrl.reset();
  }

  void logIn() {
    int status = 0;
    auth.loginWithStatus(DeviceLoginTO{*state.deviceId, kSecret, std::nullopt},
                         [&](int s, const AuthResultTO& result) {
                           status = s;
                           jwt.update(result);
                         });
    ASSERT_TRUE(waitFor([&] { return status != 0; }));
    ASSERT_EQ(status, 200);
    server.clearRequests();
  }

  void expireToken() {
    jwt.accessTokenExpTime = std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now()) -
                             std::chrono::seconds(30);
  }

  // Triggers a report and waits until its answer has been handled.
  void reportAndSettle() {
    connection->sendNetDiscoRequest();
    ASSERT_TRUE(waitFor([this] { return connection->requestsUnderWay() == 0; }));
  }

  std::size_t count(const char* endpoint) const { return server.requestsTo(endpoint).size(); }

  test::RefServer server;
  RecordingDelegate delegate;
  AuthServiceClient auth;
  KestroServiceClient kestro;
  NetworkData netData;
  AppState state;
  JsonWebToken jwt;
  std::optional<std::string> gatewayMac = "00:00:5e:00:53:fe";
  LocationConnection::Clock::time_point clock{std::chrono::hours(500000)};
  BootClock::time_point bootClock{std::chrono::hours(100)};
  std::vector<QUrl> opened;
  int populateCalls = 0;
  std::unique_ptr<LocationConnection> connection;
};

}  // namespace kestro::test
