// The start-up road of the application delegate against the reference server: settings and
// credentials, configuration, login, completion and the start-up timer, and the retries on a
// later network path.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "app/LocationSource.h"
#include "netdisco/NetworkData.h"
#include "netdisco/NetworkStatusMonitor.h"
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

  // Retries come from the timer only where a test shortens its pauses.
  app::AppDelegate& launch(std::chrono::milliseconds startupDelay = std::chrono::hours(1),
                           std::chrono::milliseconds firstRetryPause = std::chrono::hours(1),
                           std::chrono::milliseconds longestRetryPause = std::chrono::hours(4)) {
    auto hooks = peers.hooks(startupDelay);
    hooks.firstRetryPause = firstRetryPause;
    hooks.longestRetryPause = longestRetryPause;
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  test::RefServer server;
  test::LogCapture log;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
};

TEST_F(StartupTest, RoadByServerAnswer) {
  struct Case {
    const char* name;
    bool host;
    std::optional<Override> tessilInfo;  // unset: the server's own
    std::optional<int> loginStatus;      // unset: the normal answer
    std::vector<DialogKind> dialogs;
    std::int64_t menuState;
    bool loggedIn;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no host", false, {}, {}, {DialogKind::settings}, 1, false, {}},
      // A configuration without an API address is none: no login against it.
      {"configuration without the API line",
       true,
       Override::withStatus(200, "tessil.kestro.ui.url=https://portal.test\n"),
       {},
       {},
       1,
       false,
       "Server configuration not loaded, trying again later"},
      {"configuration answered 502",
       true,
       Override{502, "<html>Bad Gateway</html>", "text/html", {}, {}},
       {},
       {},
       1,
       false,
       "Server configuration not loaded, trying again later"},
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
    server.setTessilInfo("tessil.api.url=" + server.baseUrl() +
                         "\ntessil.kestro.ui.url=https://portal.test\n");
    if (c.tessilInfo) server.setOverride(kTessilInfo, *c.tessilInfo);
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
    EXPECT_EQ(peers.notifications.count("Host connection error"), c.tessilInfo ? 1u : 0u);
    EXPECT_EQ(d.configurationWanted(), c.tessilInfo.has_value());
    EXPECT_FALSE(AppState::shared().initDone);
  }
  EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                          "No API URL found, opening Settings dialog..."));
  EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                          "API endpoint set to " + server.baseUrl()));
  EXPECT_EQ(log.count("Launching Kestro ver Optional(\""), 6u);
}

TEST_F(StartupTest, BlankStoredHostCountsAsNoHost) {
  defaults().setString("api", " \n");
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.dialogs.opened, std::vector<DialogKind>{DialogKind::settings});
  EXPECT_EQ(d.curMenuState, 1);
  EXPECT_TRUE(server.requestsTo(kTessilInfo).empty());
}

// A stored host that forms no request (stored by an earlier release) is told once and not
// retried: only a host saved in the settings can mend it.
TEST_F(StartupTest, UnusableStoredHostIsToldAndNotRetried) {
  defaults().setString("api", "https://127.0.0.1 :18494");
  app::AppDelegate& d = launch(std::chrono::hours(1), std::chrono::milliseconds(100));
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_EQ(peers.notifications.count("Host connection error"), 1u);
  EXPECT_FALSE(d.configurationWanted());
  EXPECT_EQ(d.retryPause(), std::chrono::milliseconds(0));
  waitFor([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(log.count("Attempting to load tessil.info"), 1u);
  EXPECT_TRUE(server.requests().empty());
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

// Whatever step failed is tried again on the timer, with pauses that double up to the longest
// and a tenth of jitter at most, until it succeeds; nothing else has to happen meanwhile.
TEST_F(StartupTest, FailedStepsAreRetriedOnTheTimerUntilTheyWork) {
  struct Case {
    const char* name;
    const char* endpoint;
    Override failure;
  };
  const Case cases[] = {
      {"configuration 503", kTessilInfo, Override::withStatus(503, "down")},
      {"configuration without answer", kTessilInfo, Override::late(std::chrono::seconds(2))},
      {"login 500", kLogin, Override::withStatus(500, "{}")},
      {"login without answer", kLogin, Override::late(std::chrono::seconds(2))},
      {"configuration that never ends", kTessilInfo,
       Override::endless("tessil.api.url=https://127.0.0.1:1\n")},
      {"login that never ends", kLogin, Override::endless(R"({"accessToken":")")},
  };
  using std::chrono::milliseconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    defaults().setString("api", server.baseUrl());
    server.clearRequests();
    server.clearOverrides();
    server.setOverride(c.endpoint, c.failure);
    HttpTransport::setDefaultTimeout(milliseconds(300));
    peers = {};
    app::AppDelegate& d = launch(std::chrono::hours(1), milliseconds(200), milliseconds(800));
    ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
    // Pauses seen after each failure: 200, 400, 800, 800 ms, each with at most a tenth more.
    std::vector<milliseconds> pauses;
    ASSERT_TRUE(waitFor(
        [&] {
          if (pauses.empty() || pauses.back() != d.retryPause()) pauses.push_back(d.retryPause());
          return pauses.size() >= 4;
        },
        std::chrono::seconds(20)));
    const std::pair<int, int> expected[] = {{200, 220}, {400, 440}, {800, 880}, {800, 880}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_GE(pauses[i].count(), expected[i].first) << i;
      EXPECT_LE(pauses[i].count(), expected[i].second) << i;
    }
    EXPECT_GE(server.requestsTo(c.endpoint).size(), 4u);
    EXPECT_EQ(AppState::shared().loggedIn, false);

    server.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_FALSE(d.configurationWanted());
    EXPECT_FALSE(d.loginRetryWanted());
    EXPECT_EQ(d.retryPause(), milliseconds(0));
    const std::size_t sent = server.requestsTo(kLogin).size();
    const std::size_t fetched = server.requestsTo(kTessilInfo).size();
    waitFor([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(server.requestsTo(kLogin).size(), sent);
    EXPECT_EQ(server.requestsTo(kTessilInfo).size(), fetched);
    // Only the first failed fetch told the user; the retries do not repeat it.
    EXPECT_LE(peers.notifications.count("Host connection error"), 1u);
    EXPECT_EQ(peers.completions, 1);
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }
}

// A location update tries again at once, however long the timer's pause.
TEST_F(StartupTest, LocationUpdateRetriesAFailedLogin) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(500, "{}"));
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  ASSERT_TRUE(d.loginRetryWanted());
  EXPECT_GE(d.retryPause(), std::chrono::hours(1));
  d.locationUpdated();
  ASSERT_TRUE(waitFor([&] { return log.count("login call 500") == 2; }));
  server.clearOverrides();
  d.locationUpdated();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 3u);
  EXPECT_EQ(d.retryPause(), std::chrono::milliseconds(0));
  d.locationUpdated();
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 3u);
}

TEST_F(StartupTest, UnauthorizedLoginEndsTheRetries) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(503, "{}"));
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  server.setOverride(kLogin, Override::withStatus(401, "{}"));
  d.serverPathAvailable();
  ASSERT_TRUE(waitFor([&] { return d.curMenuState == 2; }));
  EXPECT_FALSE(d.loginRetryWanted());
  EXPECT_EQ(d.retryPause(), std::chrono::milliseconds(0));
  EXPECT_EQ(peers.dialogs.opened, std::vector<DialogKind>{DialogKind::registration});
  d.serverPathAvailable();
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 2u);
}

class SilentSource : public app::LocationSource {
public:
  void requestAlwaysAuthorization() override {}
  void startUpdatingLocation() override {}
};

// The composition hands every location update (the steady 5-minute one among them) to the
// retries.
TEST_F(StartupTest, TheLocationSourcesUpdatesReachTheRetries) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(500, "{}"));
  auto source = std::make_unique<SilentSource>();
  SilentSource* updates = source.get();
  {
    app::Kestro kestro(peers.hooks(), std::move(source));
    kestro.run();
    ASSERT_TRUE(waitFor([&] { return log.count("login call 500") >= 1; }));
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_TRUE(kestro.appDelegate().loginRetryWanted());
    server.clearOverrides();
    emit updates->locationUpdated("<test update>");
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_TRUE(log.hasLine("AppDelegate", "retryStartupSteps(trigger:)",
                            "Trying the start-up steps that failed again (location update)"));
  }
  // The shared path monitor outlives the composition: it must not call the delegate that went.
  NetworkStatusMonitor::shared().startMonitoring({});
}

TEST(KeyringSession, RunsTheStartupTestsInsideIt) {
  test::runInKeyringSession("StartupTest.*");
}

}  // namespace
}  // namespace kestro
