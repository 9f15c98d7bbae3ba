// The shared objects of server access as the application composes them: what the composition
// connects, and the daily report of a login reaching the location service.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>

#include "app/Kestro.h"
#include "server/AdminServiceClient.h"
#include "server/ReportTestSupport.h"

namespace kestro {
namespace {

using test::kDeviceId;
using test::kDiscover;
using test::kLogin;
using test::kRefresh;
using test::kSecret;
using test::Override;
using test::waitFor;

// Fixture that composes the shared objects, aims every service client at one reference server
// whose CA is trusted, and marks the device as initialised, awake and online with a known id,
// secret and BSSID.
class ServerWiringTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Composition runs before the endpoints are set, so the URLs below are not overwritten by it.
    app::Kestro::wireSharedObjects();
    // Without trusting the reference server's CA its HTTPS answers would be refused.
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    AuthServiceClient::shared().endpoint = server.baseUrl();
    KestroServiceClient::shared().endpoint = server.baseUrl();
    AdminServiceClient::shared().endpoint = server.baseUrl();
    TessilInfo::shared().apiUrl = server.baseUrl();
    TessilInfo::shared().kestroUiUrl = "https://portal.example.test";
    AppState& state = AppState::shared();
    state.deviceId = Uuid::parse(kDeviceId);
    state.secret = kSecret;
    state.initDone = true;
    state.sleeping = state.offline = false;
    NetworkData::shared().setBssid("00:00:5e:00:53:a1");
  }

  // Pooled connections are dropped so that the next test's server is reached on fresh connections.
  void TearDown() override { HttpTransport::manager().clearConnectionCache(); }

  // Logs the device in with the stored id and secret and returns the HTTP status; 0 means no
  // answer came before waitFor gave up, which also fails the test.
  int logIn() {
    int status = 0;
    AuthServiceClient::shared().loginWithStatus(
        DeviceLoginTO{*AppState::shared().deviceId, kSecret, std::nullopt},
        [&](int s, const AuthResultTO& result) {
          status = s;
          // Only a 200 stores the new tokens; any other status leaves the shared token as it was.
          if (s == 200) JsonWebToken::shared().update(result);
        });
    EXPECT_TRUE(waitFor([&] { return status != 0; }));
    return status;
  }

  test::RefServer server;
  test::RecordingDelegate delegate;
};

TEST_F(ServerWiringTest, DailyReportOfALoginReachesTheLocationService) {
  LocationConnection& connection = LocationConnection::shared();
  // A date one hour back makes the daily report due, so the login itself sends one discover
  // request.
  AuthServiceClient::shared().currentDate =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_EQ(logIn(), 200);
  // Waiting for no requests under way as well ensures the report has fully finished before its
  // headers are checked.
  ASSERT_TRUE(waitFor([&] {
    return server.requestsTo(kDiscover).size() == 1 && connection.requestsUnderWay() == 0;
  }));
  auto request = server.requestsTo(kDiscover)[0];
  EXPECT_EQ(request.header("authorization"), "Bearer " + server.lastAccessToken());

  // The readiness of the update check follows the application state.
  auto& ready = AdminServiceClient::shared().readyForServer;
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready());
  AppState::shared().offline = true;
  EXPECT_FALSE(ready());
  AppState::shared().offline = false;
}

TEST_F(ServerWiringTest, UpdateCheckDoesNotRenewAgainAfterAnUnauthorizedLogin) {
  LocationConnection& connection = LocationConnection::shared();
  ASSERT_EQ(logIn(), 200);
  AppState::shared().loggedIn = true;
  server.clearRequests();
  // Both the refresh and the login it falls back on are refused, so the renewal ends with
  // "Registration needed".
  server.setOverride(kRefresh, Override::withStatus(401, "{}"));
  server.setOverride(kLogin, Override::withStatus(401, "{}"));
  // An expiry of now forces the update check to renew the token before it can ask for downloads.
  JsonWebToken::shared().accessTokenExpTime =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  int completions = 0;
  AdminServiceClient::shared().applicationUpdate(
      [&](int, const ClientDownloadTO&) { ++completions; });
  ASSERT_TRUE(waitFor([&] { return delegate.count("Registration needed") == 1; }));
  // A renewal started from the refused login's completion would be under way now.
  EXPECT_EQ(connection.renewalsUnderWay(), 0u);
  // Exactly one refresh and one login show that the refused login started no further renewal.
  EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
  EXPECT_EQ(server.requestsTo(kLogin).size(), 1u);
  // A failed renewal never reaches the update callback.
  EXPECT_EQ(completions, 0);
}

TEST_F(ServerWiringTest, SharedUpdateCheckFollowsTheApplicationState) {
  constexpr const char* kDownloads = "GET /admin-service/client/downloads";
  AppState& state = AppState::shared();
  // With initDone false the login cannot start a check of its own.
  state.initDone = false;
  ASSERT_EQ(logIn(), 200);
  AdminServiceClient& shared = AdminServiceClient::shared();
  struct Case {
    bool initDone, sleeping, offline, checks;
  };
  // Only the last row, initialised, awake and online, expects a downloads request.
  const Case cases[] = {{false, false, false, false},
                        {true, true, false, false},
                        {true, false, true, false},
                        {true, false, false, true}};
  for (const auto& c : cases) {
    state.initDone = c.initDone;
    state.sleeping = c.sleeping;
    state.offline = c.offline;
    // A time one second back makes the check due again in every row.
    shared.currentTime = std::chrono::system_clock::now() - std::chrono::seconds(1);
    server.clearRequests();
    shared.update();
    if (c.checks) {
      EXPECT_TRUE(test::waitForRequests(server, kDownloads, 1));
    } else {
      // The always-false predicate just runs the event loop for 150 ms, long enough for a request
      // to arrive.
      waitFor([] { return false; }, std::chrono::milliseconds(150));
      EXPECT_TRUE(server.requestsTo(kDownloads).empty());
    }
  }
  state.sleeping = state.offline = false;
}

// Location updates may come quicker than a renewal of a token about to expire.
TEST_F(ServerWiringTest, TriggersWhileTheTokenIsRenewedStartOneRenewalAndOneCheck) {
  constexpr const char* kDownloads = "GET /admin-service/client/downloads";
  using Clock = std::chrono::system_clock;
  AdminServiceClient& admin = AdminServiceClient::shared();
  // The login itself starts neither a check nor the daily report.
  admin.currentTime = Clock::now() + std::chrono::hours(1);
  AuthServiceClient::shared().currentDate = Clock::now() + std::chrono::hours(1);
  ASSERT_EQ(logIn(), 200);
  server.clearRequests();
  admin.currentTime = Clock::now() - std::chrono::seconds(1);
  // An expiry five seconds ahead makes each trigger start with a renewal of the token.
  JsonWebToken::shared().accessTokenExpTime =
      std::chrono::floor<std::chrono::seconds>(Clock::now() + std::chrono::seconds(5));

  for (int i = 0; i < 3; ++i) admin.update();
  // The finished check moves currentTime into the future, so the next three triggers find nothing
  // due.
  ASSERT_TRUE(waitFor([&] { return admin.currentTime > Clock::now(); }));
  for (int i = 0; i < 3; ++i) admin.update();
  waitFor([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
  // Six triggers yield one refresh and one check, because triggers during a renewal join it.
  EXPECT_EQ(server.requestsTo(kDownloads).size(), 1u);
}

}  // namespace
}  // namespace kestro
