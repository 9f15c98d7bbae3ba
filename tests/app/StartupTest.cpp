// The start-up road of the application delegate against the reference server: settings and
// credentials, configuration, login, completion and the start-up timer, and the retries on a
// later network path.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "netdisco/NetworkData.h"
#include "server/LocationConnection.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using app::DialogKind;
using test::kDeviceId;
using test::kDiscover;
using test::kLogin;
using test::kSecret;
using test::Override;
using test::waitFor;

constexpr const char* kTessilInfo = "GET /tessil.info";

class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    app::Kestro::wireSharedObjects();
    test::resetSharedState();
    defaults().setBool("logsEnabled", true);
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    defaults().setString("token", kDeviceId);
    // The device's secret is in the keychain from an earlier run.
    bool added = false;
    addKeychainPassword("secret", kSecret, [&](std::optional<KeychainError>) { added = true; });
    ASSERT_TRUE(waitFor([&] { return added; }));
    std::optional<std::string> held;
    readKeychainPassword("secret", [&](std::optional<std::string> v, auto) { held = v; });
    ASSERT_TRUE(waitFor([&] { return held.has_value(); }));
    ASSERT_EQ(held, kSecret);
    NetworkData::shared().setBssid("00:00:5e:00:53:a1");
    AuthServiceClient::shared().currentDate =
        std::chrono::system_clock::now() - std::chrono::hours(1);
  }

  void TearDown() override {
    delegate.reset();
    HttpTransport::setDefaultTimeout(std::chrono::seconds(60));
    HttpTransport::manager().clearConnectionCache();
  }

  app::AppDelegate& launch(std::chrono::milliseconds startupDelay = std::chrono::hours(1)) {
    auto hooks = peers.hooks(startupDelay);
    hooks.now = [this] { return clock; };
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  bool loginSettled() { return !delegate->loginRetryWanted() || peers.completions > 0; }

  test::RefServer server;
  test::LogCapture log;
  test::RecordingPeers peers;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
  std::unique_ptr<app::AppDelegate> delegate;
};

TEST_F(StartupTest, RoadByServerAnswer) {
  struct Case {
    const char* name;
    bool host;
    std::optional<std::string> tessilInfo;  // unset: the server's own
    std::optional<int> loginStatus;         // unset: the normal answer
    std::vector<DialogKind> dialogs;
    std::int64_t menuState;
    bool loggedIn;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no host", false, {}, {}, {DialogKind::settings}, 1, false, {}},
      {"configuration without the API line",
       true,
       "tessil.kestro.ui.url=https://portal.test\n",
       {},
       {},
       1,
       false,
       "Unknown status received from login call -1"},
      {"login 401", true, {}, 401, {DialogKind::registration}, 2, false, {}},
      {"login 200", true, {}, {}, {}, 3, true, {}},
      {"login 500", true, {}, 500, {}, 1, false, "Unknown status received from login call 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    server.clearRequests();
    server.clearOverrides();
    server.setTessilInfo(c.tessilInfo.value_or("tessil.api.url=" + server.baseUrl() +
                                               "\ntessil.kestro.ui.url=https://portal.test\n"));
    if (c.host) defaults().setString("api", server.baseUrl());
    if (c.loginStatus) server.setOverride(kLogin, Override::withStatus(*c.loginStatus, "{}"));
    peers = {};
    app::AppDelegate& d = launch();
    ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
    EXPECT_EQ(peers.completions, 1);
    EXPECT_EQ(peers.dialogs.opened, c.dialogs);
    EXPECT_EQ(d.curMenuState, c.menuState);
    EXPECT_EQ(AppState::shared().loggedIn, c.loggedIn);
    EXPECT_EQ(AppState::shared().secret, kSecret);
    EXPECT_EQ(server.requestsTo(kTessilInfo).size(), c.host ? 1u : 0u);
    EXPECT_EQ(server.requestsTo(kLogin).size(), c.host && !c.tessilInfo ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)", *c.warning));
    }
    if (c.loggedIn) {
      EXPECT_EQ(JsonWebToken::shared().accessToken, server.lastAccessToken());
    }
    EXPECT_FALSE(AppState::shared().initDone);
  }
  EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                          "No API URL found, opening Settings dialog..."));
  EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                          "API endpoint set to " + server.baseUrl()));
  EXPECT_EQ(log.count("Launching Kestro ver Optional(\""), 5u);
}

TEST_F(StartupTest, BlankStoredHostCountsAsNoHost) {
  defaults().setString("api", " \n");
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.dialogs.opened, std::vector<DialogKind>{DialogKind::settings});
  EXPECT_EQ(d.curMenuState, 1);
  EXPECT_TRUE(server.requestsTo(kTessilInfo).empty());
}

TEST_F(StartupTest, CompletionAddsTheLoginItemOnlyWhenItIsOff) {
  launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.loginItem.enables, 1);
  EXPECT_TRUE(log.hasLine("AppDelegate", "addLoginItem()", "Adding Kestro to Login Items"));
  EXPECT_TRUE(
      log.hasLine("AppDelegate", "setupSleepListener()", "Setting up sleep event listener"));

  peers = {};
  peers.loginItem.enabled = true;
  test::LogCapture second;
  launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.loginItem.enables, 0);
  EXPECT_EQ(second.count("Adding Kestro to Login Items"), 0u);
}

TEST_F(StartupTest, TimerFiresOnceAndOnlyThenIsTheFirstReportSent) {
  defaults().setString("api", server.baseUrl());
  app::AppDelegate& d = launch(std::chrono::milliseconds(800));
  QSignalSpy fired(&d, &app::AppDelegate::initDone);
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  // The daily report of the login and any other trigger before the timer are dropped.
  LocationConnection::shared().sendNetDiscoRequest();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_FALSE(AppState::shared().initDone);
  EXPECT_EQ(server.requestsTo(kDiscover).size(), 0u);

  ASSERT_TRUE(waitFor([&] { return fired.count() == 1; }));
  EXPECT_TRUE(AppState::shared().initDone);
  ASSERT_TRUE(test::waitForRequests(server, kDiscover, 1));
  waitFor([] { return false; }, std::chrono::milliseconds(1800));
  EXPECT_EQ(fired.count(), 1);
  EXPECT_EQ(server.requestsTo(kDiscover).size(), 1u);
}

TEST_F(StartupTest, ConfigurationThatCouldNotBeFetchedIsFetchedOnTheNextNetworkPath) {
  defaults().setString("api", server.baseUrl());
  HttpTransport::setDefaultTimeout(std::chrono::milliseconds(500));
  server.setOverride(kTessilInfo, Override::late(std::chrono::seconds(2)));
  app::AppDelegate& d = launch(std::chrono::milliseconds(300));
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.notifications.count("Host connection error"), 1u);
  EXPECT_TRUE(d.configurationWanted());
  EXPECT_EQ(server.requestsTo(kLogin).size(), 0u);
  // Start-up went on: the timer still fires.
  ASSERT_TRUE(waitFor([&] { return AppState::shared().initDone; }));

  server.clearOverrides();
  HttpTransport::setDefaultTimeout(std::chrono::seconds(60));
  d.serverPathAvailable();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_FALSE(d.configurationWanted());
  EXPECT_EQ(d.curMenuState, 3);
  EXPECT_EQ(server.requestsTo(kTessilInfo).size(), 2u);
  EXPECT_TRUE(test::waitForRequests(server, kDiscover, 1));
  EXPECT_EQ(peers.completions, 1);

  d.serverPathAvailable();
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestsTo(kTessilInfo).size(), 2u);
}

TEST_F(StartupTest, FailedLoginIsRetriedOnLaterPathsWithGrowingPauses) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(500, "{}"));
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  ASSERT_TRUE(d.loginRetryWanted());
  auto logins = [&] { return server.requestsTo(kLogin).size(); };
  auto pathAndSettle = [&] {
    d.serverPathAvailable();
    waitFor([&] { return !d.loginRetryWanted() || d.nextLoginAttempt() > clock; },
            std::chrono::seconds(5));
    waitFor([] { return false; }, std::chrono::milliseconds(100));
  };

  // Table of (seconds the clock moves, logins sent in all afterwards).
  const std::pair<int, std::size_t> steps[] = {{0, 1}, {4, 1},  {1, 2}, {9, 2},
                                               {1, 3}, {19, 3}, {1, 4}};
  for (auto [seconds, expected] : steps) {
    clock += std::chrono::seconds(seconds);
    pathAndSettle();
    EXPECT_EQ(logins(), expected) << "after " << seconds << " s";
  }

  // The pause stops growing at ten minutes.
  for (int i = 0; i < 8; ++i) {
    clock = d.nextLoginAttempt();
    pathAndSettle();
  }
  EXPECT_EQ(d.nextLoginAttempt() - clock, std::chrono::seconds(600));

  server.clearOverrides();
  clock = d.nextLoginAttempt();
  d.serverPathAvailable();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_EQ(d.curMenuState, 3);
  EXPECT_FALSE(d.loginRetryWanted());
  const std::size_t sent = logins();
  clock += std::chrono::hours(1);
  pathAndSettle();
  EXPECT_EQ(logins(), sent);
  EXPECT_EQ(peers.completions, 1);
}

TEST_F(StartupTest, UnauthorizedLoginEndsTheRetries) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(503, "{}"));
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  server.setOverride(kLogin, Override::withStatus(401, "{}"));
  clock += std::chrono::seconds(5);
  d.serverPathAvailable();
  ASSERT_TRUE(waitFor([&] { return d.curMenuState == 2; }));
  EXPECT_FALSE(d.loginRetryWanted());
  EXPECT_EQ(peers.dialogs.opened, std::vector<DialogKind>{DialogKind::registration});
  clock += std::chrono::hours(1);
  d.serverPathAvailable();
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 2u);
}

TEST(KeyringSession, RunsTheStartupTestsInsideIt) {
  if (test::inKeyringSession()) GTEST_SKIP() << "already inside";
  test::runInKeyringSession("StartupTest.*", 7);
}

}  // namespace
}  // namespace kestro
