// The start-up road of the application delegate against the reference server: settings and
// credentials, configuration, login, completion and the start-up timer, and the retries on a
// later network path.
#include <gtest/gtest.h>

#include <qt6keychain/keychain.h>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "KeyringControl.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "app/LocationSource.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/VerificationView.h"
#include "netdisco/NetworkData.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "refserver/RawTlsServer.h"
#include "server/AdminServiceClient.h"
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
constexpr const char* kFailedLogin = "Unknown status received from login call";

// The Settings dialog on the running client's objects, its Save handed to `delegate`.
app::DialogContext settingsContext(app::AppDelegate& delegate) {
  app::DialogContext c = app::DialogContext::shared();
  c.hostSaved = [&delegate](const std::string& host) { delegate.hostSaved(host); };
  return c;
}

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

  // A table row starts afresh: the registered device, the stored host, a server without overrides.
  void startRow() {
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    defaults().setString("api", server.baseUrl());
    server.clearRequests();
    server.clearOverrides();
  }

  // Retries come from the timer only where a test shortens its pauses.
  app::AppDelegate& launch(std::chrono::milliseconds startupDelay = std::chrono::hours(1),
                           std::chrono::milliseconds firstRetryPause = std::chrono::hours(1),
                           std::chrono::milliseconds longestRetryPause = std::chrono::hours(4)) {
    auto hooks = peers.hooks(startupDelay);
    hooks.firstRetryPause = firstRetryPause;
    hooks.longestRetryPause = longestRetryPause;
    if (clock) hooks.now = clock;
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  test::RefServer server;
  test::LogCapture log;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
  // The delegate's clock when set.
  std::function<std::chrono::system_clock::time_point()> clock;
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

// Sleep and wake are followed from launch on, before the first login goes out: a sleep while that
// login is under way holds reports back, also the first one of the start-up timer.
TEST_F(StartupTest, SleepIsFollowedBeforeTheFirstLogin) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::late(std::chrono::milliseconds(1500)));
  app::AppDelegate& d = launch(std::chrono::milliseconds(200));
  ASSERT_TRUE(test::waitForRequests(server, kLogin, 1));
  EXPECT_EQ(peers.sleepObservers, 1);
  EXPECT_EQ(peers.completions, 0);
  // Delivered by the observer while the login is under way.
  d.sleepListener(app::AppDelegate::SleepEvent::willSleep);
  ASSERT_TRUE(waitFor([] { return AppState::shared().initDone; }));
  EXPECT_TRUE(AppState::shared().loggedIn);
  waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(server.requestsTo(kDiscover).empty()) << "no report while asleep";
  EXPECT_EQ(peers.sleepObservers, 1);
  EXPECT_EQ(peers.completions, 1);
  AppState::shared().sleeping = false;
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
    startRow();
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
    // On a loaded machine a try may time out before the server has its request; the retries go
    // on all the same.
    EXPECT_TRUE(waitFor([&] { return server.requestsTo(c.endpoint).size() >= 4u; },
                        std::chrono::seconds(10)))
        << server.requestsTo(c.endpoint).size();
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

// A login that keeps failing is told once, after three failures over at least ten minutes, like
// reports that keep failing; quick failures (a server restart) are not.
TEST_F(StartupTest, ALoginThatKeepsFailingIsToldOnceItLasts) {
  struct Case {
    const char* name;
    Override failure;
    std::chrono::minutes between;      // the clock's advance after each failure
    std::vector<std::size_t> notices;  // told after the first, second, ... failure
  };
  const Case cases[] = {
      {"500 for 15 minutes",
       Override::withStatus(500, "{}"),
       std::chrono::minutes(5),
       {0, 0, 1, 1}},
      {"404 for 15 minutes",
       Override::withStatus(404, "{}"),
       std::chrono::minutes(5),
       {0, 0, 1, 1}},
      {"no answer for 15 minutes",
       Override::late(std::chrono::seconds(2)),
       std::chrono::minutes(5),
       {0, 0, 1, 1}},
      {"500 four times in a minute",
       Override::withStatus(500, "{}"),
       std::chrono::minutes(0),
       {0, 0, 0, 0}},
  };
  using std::chrono::milliseconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    server.setOverride(kLogin, c.failure);
    // Well short of the late answer, and long enough for the configuration on a loaded machine.
    HttpTransport::setDefaultTimeout(milliseconds(1000));
    auto now = std::chrono::system_clock::now();
    clock = [&now] { return now; };
    peers = {};
    test::LogCapture failures;
    std::vector<std::size_t> told;
    app::AppDelegate& d = launch(std::chrono::hours(1), milliseconds(100), milliseconds(200));
    ASSERT_TRUE(waitFor(
        [&] {
          if (failures.count(kFailedLogin) > told.size()) {
            told.push_back(peers.notifications.count("Host connection error"));
            now += c.between;
          }
          return told.size() >= 4;
        },
        std::chrono::seconds(20)));
    told.resize(4);
    EXPECT_EQ(told, c.notices);
    EXPECT_FALSE(AppState::shared().loggedIn);

    server.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_EQ(peers.notifications.count("Host connection error"), c.notices.back());
    delegate.reset();
    clock = nullptr;
    HttpTransport::manager().clearConnectionCache();
  }
}

// A login answered 200 without a usable answer (a body cut off, no token, a token that is no
// valid header value) logged nothing in: the menu stays, no report goes without a token, and the
// login is retried until the server answers properly; then the client logs in and reports by
// itself. No request ever carries a header that such a token would have added.
TEST_F(StartupTest, ALoginAnsweredWithoutATokenIsAFailedLogin) {
  constexpr const char* kWithout = "Login call answered 200 without an access token";
  constexpr const char* kUnusable =
      "Login call answered 200 with an access token that is no valid header value";
  struct Case {
    const char* name;
    Override answer;
    const char* warning = kWithout;
  };
  const Case cases[] = {
      {"body cut off", Override::malformed()},
      {"no token", Override::withStatus(200, "{}")},
      {"an empty token", Override::withStatus(200, R"({"accessToken":""})")},
      {"a blank token", Override::withStatus(200, R"({"accessToken":" \n "})")},
      {"CR LF in the token",
       Override::withStatus(200, R"({"accessToken":"kat.crlf\r\nX-Injected: yes"})"), kUnusable},
      {"a NUL in the token", Override::withStatus(200, R"({"accessToken":"kat.nul\u0000x"})"),
       kUnusable},
      {"a space in the token", Override::withStatus(200, R"({"accessToken":"kat.a b"})"),
       kUnusable},
      {"a non-ASCII letter in the token",
       Override::withStatus(200, R"({"accessToken":"kat.\u00e9t\u00e9"})"), kUnusable},
  };
  using std::chrono::milliseconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    server.setOverride(kLogin, c.answer);
    AuthServiceClient::shared().currentDate = std::chrono::system_clock::now();
    peers = {};
    test::LogCapture failures;
    app::AppDelegate& d = launch(milliseconds(100), milliseconds(200), milliseconds(400));
    ASSERT_TRUE(waitFor([&] { return server.requestsTo(kLogin).size() >= 3; }));
    EXPECT_TRUE(AppState::shared().initDone);
    EXPECT_EQ(d.curMenuState, 1);
    EXPECT_FALSE(AppState::shared().loggedIn);
    EXPECT_GE(failures.count(c.warning), 2u);
    d.locationUpdated();
    LocationConnection::shared().sendNetDiscoRequest();
    EXPECT_EQ(server.requestsTo(kDiscover).size(), 0u);

    server.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_EQ(JsonWebToken::shared().accessToken, server.lastAccessToken());
    EXPECT_TRUE(test::waitForRequests(server, kDiscover, 1));
    EXPECT_EQ(d.retryPause(), milliseconds(0));
    for (const test::RecordedRequest& request : server.requests()) {
      EXPECT_FALSE(request.hasHeader("x-injected")) << request.method << " " << request.path;
    }
    delegate.reset();
    AppState::shared().initDone = false;
    HttpTransport::manager().clearConnectionCache();
  }
}

// A login refused for now (408, 429) is tried again with the same pauses, and not before the
// pause that the server's Retry-After asks for, whatever triggers come meanwhile.
TEST_F(StartupTest, ALoginRefusedForNowIsRetriedNotBeforeTheServerAsks) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int status;
    std::optional<int> retryAfter;  // seconds
    bool asDate;                    // sent as an HTTP date
    std::int64_t earliestMs;        // of the second login after the first answer
    std::int64_t latestMs;
    milliseconds firstRetryPause{100};
    milliseconds longestRetryPause{400};
    // Saves the same host again meanwhile: its configuration leads straight to a login.
    bool saveAgain = false;
    std::optional<Override> answer{};  // unset: `status` with a readable body
  };
  const Case cases[] = {
      {"408", 408, {}, false, 0, 1500},
      {"429 for 2 s", 429, 2, false, 1900, 6000},
      {"429 until a date", 429, 3, true, 1000, 7000},  // whole seconds: at least two are left
      // Longer pauses of its own do not delay the login once the server allows it.
      {"429 for 3 s, long pauses", 429, 3, false, 2900, 4500, milliseconds(1000),
       std::chrono::hours(1)},
      {"429 for 2 s, host saved again", 429, 2, false, 1900, 6000, milliseconds(100),
       milliseconds(400), true},
      // A body refused unread leaves the status and the Retry-After that came before it.
      {"503 for 2 s, a body labelled gzip that is not", 503, 2, false, 1900, 6000,
       milliseconds(100), milliseconds(400), false, Override::encoded("gzip", "{}", 503)},
      {"503 for 2 s, a body past its bound", 503, 2, false, 1900, 6000, milliseconds(100),
       milliseconds(400), false, Override::endless("{", 503)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    server.setOverride(kLogin, c.answer.value_or(Override::withStatus(c.status, "{}")));
    if (c.retryAfter) {
      server.setRetryAfter(kLogin, c.asDate ? QDateTime::currentDateTimeUtc()
                                                  .addSecs(*c.retryAfter)
                                                  .toString("ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                                                  .toStdString()
                                            : std::to_string(*c.retryAfter));
    }
    peers = {};
    test::LogCapture failures;
    app::AppDelegate& d = launch(std::chrono::hours(1), c.firstRetryPause, c.longestRetryPause);
    ASSERT_TRUE(waitFor([&] { return failures.count(kFailedLogin) == 1; }));
    QElapsedTimer since;
    since.start();
    if (c.saveAgain) {
      app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
      view.saveAction();
      ASSERT_TRUE(waitFor([&] { return server.requestsTo(kTessilInfo).size() == 2; }));
    }
    // Location updates in the meantime do not log in early either.
    ASSERT_TRUE(waitFor(
        [&] {
          d.locationUpdated();
          return server.requestsTo(kLogin).size() >= 2;
        },
        std::chrono::seconds(10)));
    EXPECT_GE(since.elapsed(), c.earliestMs);
    EXPECT_LE(since.elapsed(), c.latestMs);

    server.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_EQ(d.retryPause(), milliseconds(0));
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }
}

// A configuration cut short inside its API address is none: nothing goes to the address the cut
// text names, and the configuration is fetched again until it arrives whole.
TEST_F(StartupTest, AConfigurationCutShortIsFetchedAgain) {
  using std::chrono::milliseconds;
  // The cut text names the server's port less its last digit: a server listens there too, with its
  // CA trusted, so that any call to that address would arrive.
  std::unique_ptr<test::RefServer> real, named;
  for (int i = 0; i < 10 && !named; ++i) {
    real = std::make_unique<test::RefServer>();
    test::RefServer::Options at;
    at.port = real->port() / 10;
    try {
      named = std::make_unique<test::RefServer>(at);
    } catch (const std::runtime_error&) {
      // That port is taken: another pair.
    }
  }
  ASSERT_TRUE(named);
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(real->caFile()));
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(named->caFile()));
  const std::string text = "tessil.api.url=" + real->baseUrl() +
                           "\ntessil.kestro.ui.url=" + real->baseUrl() + "/portal\n";
  const std::size_t cut = text.find('\n') - 1;
  ASSERT_EQ(text.substr(0, cut), "tessil.api.url=" + named->baseUrl());
  const std::pair<const char*, Override::Framing> framings[] = {
      {"identity", Override::Framing::length},
      {"gzip members, the second never sent", Override::Framing::gzipMembers},
      {"chunked without the closing chunk", Override::Framing::chunked},
  };
  for (const auto& [name, framing] : framings) {
    SCOPED_TRACE(name);
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    defaults().setString("api", real->baseUrl());
    real->clearRequests();
    real->setOverride(kTessilInfo, Override::cutShort(framing, text, cut));
    peers = {};
    test::LogCapture cutLog;
    launch(std::chrono::hours(1), milliseconds(100), milliseconds(400));
    // Fetched again while it keeps arriving cut short.
    ASSERT_TRUE(test::waitForRequests(*real, kTessilInfo, 3));
    EXPECT_GE(cutLog.count("Server configuration not loaded: tessil.info answer cut short: "), 2u)
        << cutLog.all();

    real->clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
    EXPECT_EQ(TessilInfo::shared().apiUrl, real->baseUrl());
    EXPECT_EQ(real->requestsTo(kLogin).size(), 1u);
    EXPECT_TRUE(named->requests().empty());
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }
}

// `text` as a body that only the close of its connection ends, cut after `sent` bytes: the TLS
// stream ends with close_notify where `notified`, else the TCP connection just closes.
test::RawTlsServer::Handler endedByItsConnection(std::string text, std::size_t sent,
                                                 bool notified) {
  return [text = std::move(text), sent, notified](const test::RecordedRequest&,
                                                  test::RawTlsServer::Connection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n\r\n" +
                         text.substr(0, sent))) {
      return;
    }
    if (notified) connection.closeNotify();
  };
}

// A configuration framed by the close of its connection is whole only when its TLS stream says so
// with close_notify. Cut inside its API address, the connection closed by TCP alone, it is none:
// nothing goes to the address the cut text names, and it is fetched again; the same answer whole
// and ended with close_notify is taken, and the login follows.
TEST_F(StartupTest, AConfigurationEndedWithoutCloseNotifyIsFetchedAgain) {
  using std::chrono::milliseconds;
  // The cut text names the API server's port less its last digit: a server listens there too,
  // with its CA trusted, so that any call to that address would arrive.
  std::unique_ptr<test::RefServer> api, named;
  for (int i = 0; i < 10 && !named; ++i) {
    api = std::make_unique<test::RefServer>();
    test::RefServer::Options at;
    at.port = api->port() / 10;
    try {
      named = std::make_unique<test::RefServer>(at);
    } catch (const std::runtime_error&) {
      // That port is taken: another pair.
    }
  }
  ASSERT_TRUE(named);
  test::RawTlsServer host;
  for (const std::string& ca : {api->caFile(), named->caFile(), host.caFile()}) {
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(ca));
  }
  const std::string text =
      "tessil.api.url=" + api->baseUrl() + "\ntessil.kestro.ui.url=" + api->baseUrl() + "/portal\n";
  ASSERT_EQ(text.size(), 91u);
  ASSERT_EQ(text.substr(0, 37), "tessil.api.url=" + named->baseUrl());
  host.handle(kTessilInfo, endedByItsConnection(text, 37, false));
  test::resetSharedState();
  defaults().setString("token", kDeviceId);
  defaults().setString("api", host.baseUrl());
  test::LogCapture cutLog;
  launch(std::chrono::hours(1), milliseconds(100), milliseconds(400));
  // Fetched again while it keeps ending without close_notify.
  ASSERT_TRUE(test::waitForRequests(host, kTessilInfo, 3));
  EXPECT_GE(cutLog.count("Server configuration not loaded: tessil.info answer cut short: the "
                         "connection closed without TLS's close_notify"),
            2u)
      << cutLog.all();
  EXPECT_FALSE(TessilInfo::shared().apiUrl);

  host.handle(kTessilInfo, endedByItsConnection(text, text.size(), true));
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
  EXPECT_EQ(TessilInfo::shared().apiUrl, api->baseUrl());
  EXPECT_EQ(api->requestsTo(kLogin).size(), 1u);
  EXPECT_TRUE(named->requests().empty());
  delegate.reset();
}

// `answer`, after a 103 Early Hints as a front end sends one.
test::RawTlsServer::Handler afterEarlyHints(std::string answer) {
  return [answer = std::move(answer)](const test::RecordedRequest&,
                                      test::RawTlsServer::Connection& connection) {
    connection.send("HTTP/1.1 103 Early Hints\r\nLink: </portal/style.css>; rel=preload\r\n\r\n");
    connection.send(answer);
  };
}

std::string answer(const std::string& statusLine, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Interim answers are skipped: the answer after a 103 is the one taken. A configuration after one
// is taken and the login follows; a login's 503 after one holds the next login back for the
// Retry-After it carries.
TEST_F(StartupTest, AnInterimAnswerIsSkipped) {
  using std::chrono::milliseconds;
  test::RawTlsServer host;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(host.caFile()));
  {
    SCOPED_TRACE("configuration");
    host.handle(kTessilInfo, afterEarlyHints(answer(
                                 "200 OK", "Content-Type: text/plain\r\n",
                                 "tessil.api.url=" + server.baseUrl() +
                                     "\ntessil.kestro.ui.url=" + server.baseUrl() + "/portal\n")));
    startRow();
    defaults().setString("api", host.baseUrl());
    peers = {};
    launch(std::chrono::hours(1), milliseconds(100), milliseconds(400));
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
    EXPECT_EQ(TessilInfo::shared().apiUrl, server.baseUrl());
    EXPECT_EQ(host.requestsTo(kTessilInfo).size(), 1u);
    EXPECT_EQ(server.requestsTo(kLogin).size(), 1u);
    delegate.reset();
  }
  {
    SCOPED_TRACE("login");
    host.handle(kTessilInfo, [&host](const test::RecordedRequest&,
                                     test::RawTlsServer::Connection& connection) {
      connection.send(answer("200 OK", "Content-Type: text/plain\r\n",
                             "tessil.api.url=" + host.baseUrl() +
                                 "\ntessil.kestro.ui.url=" + host.baseUrl() + "/portal\n"));
    });
    host.handle(kLogin, afterEarlyHints(answer("503 Service Unavailable",
                                               "Retry-After: 120\r\nContent-Type: "
                                               "application/json\r\n",
                                               "{}")));
    startRow();
    defaults().setString("api", host.baseUrl());
    peers = {};
    test::LogCapture waits;
    app::AppDelegate& d = launch(std::chrono::hours(1), milliseconds(100), milliseconds(400));
    ASSERT_TRUE(test::waitForRequests(host, kLogin, 1));
    ASSERT_TRUE(waitFor([&] {
      return waits.count("The server asked for no new login within 120 seconds");
    })) << waits.all();
    // A location update would log in now were it not for the Retry-After: it says it waits.
    d.locationUpdated();
    ASSERT_TRUE(waitFor([&] {
      return waits.count("Not logging in yet: the server asked for another 1") > 0;
    })) << waits.all();
    EXPECT_EQ(host.requestsTo(kLogin).size(), 1u);
    EXPECT_FALSE(AppState::shared().loggedIn);
    delegate.reset();
  }
}

// The login that a failed token renewal falls back to is counted with the road's logins: when it
// keeps failing (three in a row over ten minutes), the user is told, as for start-up's login.
TEST_F(StartupTest, ARenewalsFailedLoginsCountInTheRoadsStreak) {
  defaults().setString("api", server.baseUrl());
  auto now = std::chrono::system_clock::now();
  clock = [&now] { return now; };
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  AppState::shared().initDone = true;
  server.setOverride(test::kRefresh, Override::withStatus(500, "{}"));
  server.setOverride(kLogin, Override::withStatus(503, "{}"));
  test::LogCapture failures;
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    JsonWebToken::shared().accessTokenExpTime =
        std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now()) -
        std::chrono::seconds(30);
    LocationConnection::shared().sendNetDiscoRequest();
    ASSERT_TRUE(test::waitForRequests(server, kLogin, i + 1));
    ASSERT_TRUE(waitFor([] { return LocationConnection::shared().renewalsUnderWay() == 0; }));
    now += std::chrono::minutes(5);
  }
  EXPECT_TRUE(failures.hasLine("AppDelegate", "setupProperties(completed:)",
                               "3 logins in a row have failed over 10 minutes, telling the user"));
  EXPECT_EQ(peers.notifications.count("Host connection error"), 1u);
  EXPECT_EQ(d.curMenuState, 3);
  AppState::shared().initDone = false;
  clock = nullptr;
}

// A host change to another server: configuration, login, and the unchanged snapshot reported to
// the new server, which has not heard of this device, also when its first fetch failed and a
// retry logged in.
TEST_F(StartupTest, ANewHostIsReportedToOnceLoggedIn) {
  for (const bool firstFetchFails : {false, true}) {
    SCOPED_TRACE(firstFetchFails ? "fetched by a retry" : "fetched at once");
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    defaults().setString("api", server.baseUrl());
    server.clearRequests();
    peers = {};
    app::AppDelegate& d = launch();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    AppState::shared().initDone = true;
    LocationConnection& connection = LocationConnection::shared();
    connection.sendNetDiscoRequest();
    ASSERT_TRUE(waitFor([&] {
      return AppState::shared().lastNetworkData.has_value() && connection.requestsUnderWay() == 0;
    }));
    ASSERT_EQ(server.requestsTo(kDiscover).size(), 1u);

    test::RefServer other;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
    if (firstFetchFails) other.setOverride(kTessilInfo, Override::withStatus(503, "down"));
    app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
    view.setHost(other.baseUrl() + "/");
    view.saveAction();
    if (firstFetchFails) {
      ASSERT_TRUE(waitFor([&] { return d.configurationWanted(); }));
      other.clearOverrides();
      d.serverPathAvailable();
    }
    ASSERT_TRUE(waitFor([&] {
      return AppState::shared().loggedIn && AuthServiceClient::shared().endpoint == other.baseUrl();
    }));
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_EQ(defaults().string("api"), other.baseUrl());
    EXPECT_EQ(other.requestsTo(kLogin).size(), 1u);
    EXPECT_EQ(JsonWebToken::shared().accessToken, other.lastAccessToken());

    // The snapshot did not change, yet the new server gets it right after the login, with no
    // trigger of its own.
    EXPECT_TRUE(test::waitForRequests(other, kDiscover, 1, std::chrono::seconds(3)));
    ASSERT_TRUE(waitFor([&] { return connection.requestsUnderWay() == 0; }));
    // The unchanged snapshot is dropped at once: nothing sent, nothing waiting for a token.
    connection.sendNetDiscoRequest();
    EXPECT_EQ(connection.requestsUnderWay(), 0u);
    EXPECT_EQ(other.requestsTo(kDiscover).size(), 1u);
    EXPECT_EQ(server.requestsTo(kDiscover).size(), 1u);
    delegate.reset();
    AppState::shared().initDone = false;
    HttpTransport::manager().clearConnectionCache();
  }
}

// The login right after a verification is one of the road's: when it fails, the road retries it
// on its timer, and once the server answers properly the device logs in and reports by itself,
// without a restart or any other event.
TEST_F(StartupTest, TheLoginAfterAVerificationIsRetriedUntilItWorks) {
  struct Case {
    const char* name;
    Override answer;
    std::optional<int> retryAfter;  // seconds
  };
  const Case cases[] = {
      {"500", Override::withStatus(500, "{}"), {}},
      {"200 with a body cut off", Override::malformed(), {}},
      {"200 with an empty token", Override::withStatus(200, R"({"accessToken":""})"), {}},
      {"503 with a Retry-After", Override::withStatus(503, "{}"), 2},
  };
  using std::chrono::milliseconds;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    server.requireRegistration();
    // A device of its own, not registered by an earlier row.
    defaults().setString("token", "6F9619FF-8B86-D011-B42D-00CF4FC964F" + std::to_string(++n));
    // The first login of the run that succeeds asks for the daily report.
    AuthServiceClient::shared().currentDate = std::chrono::system_clock::now();
    peers = {};
    app::AppDelegate& d = launch(milliseconds(100), milliseconds(300), milliseconds(600));
    ASSERT_TRUE(waitFor([&] { return d.curMenuState == 2; }));
    ASSERT_TRUE(waitFor([] { return AppState::shared().initDone; }));

    // The registration and verification dialogs, as the user fills them in.
    app::DialogContext context = app::DialogContext::shared();
    context.registrationVerified = [&d] { d.registrationVerified(); };
    const std::string email = "verified" + std::to_string(n) + "@example.test";
    app::RegistrationView registration(email, context);
    registration.send();
    ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor(email).empty(); }));
    const std::size_t logins = server.requestsTo(kLogin).size();
    server.setOverride(kLogin, c.answer);
    if (c.retryAfter) server.setRetryAfter(kLogin, std::to_string(*c.retryAfter));
    app::VerificationView verification(email, context);
    verification.setVerification(server.verificationCodeFor(email));
    verification.verifyAction();
    ASSERT_TRUE(test::waitForRequests(server, kLogin, logins + 1));
    ASSERT_TRUE(waitFor([&] { return d.loginRetryWanted(); }));
    QElapsedTimer since;
    since.start();
    EXPECT_FALSE(AppState::shared().loggedIn);
    EXPECT_EQ(d.curMenuState, 2);

    server.clearOverrides();
    ASSERT_TRUE(waitFor([] { return AppState::shared().loggedIn; }, std::chrono::seconds(5)));
    // Not before the server asked; the road's own pauses are far shorter.
    if (c.retryAfter) {
      EXPECT_GE(since.elapsed(), *c.retryAfter * 1000 - 100);
    }
    EXPECT_EQ(d.curMenuState, 3);
    EXPECT_FALSE(d.loginRetryWanted());
    ASSERT_TRUE(test::waitForRequests(server, kDiscover, 1, std::chrono::seconds(3)));
    EXPECT_EQ(server.requestsTo(kDiscover)[0].header("authorization"),
              "Bearer " + server.lastAccessToken());
    waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
    delegate.reset();
    AppState::shared().initDone = false;
    server.requireRegistration(false);
    HttpTransport::manager().clearConnectionCache();
  }
}

// A token belongs to the server that issued it. Logged in to one server, the user saves another
// whose login fails: until it answers, nothing that needs a token goes to the new server (a
// report after a network change, a renewal, the update check, Open), and Open is not offered;
// once its login is answered, the snapshot is reported to it.
TEST_F(StartupTest, TheEarlierServersTokensNeverGoToANewOne) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retryAfter;
  };
  const Case cases[] = {
      {"login 503", 503, {}},
      {"login 500", 500, {}},
      {"login 429 with a Retry-After", 429, "1"},
  };
  using std::chrono::milliseconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    NetworkData::shared().setBssid("00:00:5e:00:53:a1");
    peers = {};
    app::AppDelegate& d = launch(std::chrono::hours(1), milliseconds(100), milliseconds(200));
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    AppState::shared().initDone = true;
    LocationConnection& connection = LocationConnection::shared();
    connection.sendNetDiscoRequest();
    ASSERT_TRUE(test::waitForRequests(server, kDiscover, 1));
    ASSERT_TRUE(waitFor([&] { return connection.requestsUnderWay() == 0; }));
    const std::string earlierToken = server.lastAccessToken();
    const std::string earlierRefreshId = server.lastRefreshTokenId();

    test::RefServer other;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
    other.setOverride(kLogin, Override::withStatus(c.status, "{}"));
    if (c.retryAfter) other.setRetryAfter(kLogin, *c.retryAfter);
    app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
    view.setHost(other.baseUrl());
    view.saveAction();
    ASSERT_TRUE(test::waitForRequests(other, kLogin, 1));
    ASSERT_TRUE(waitFor([&] { return d.loginRetryWanted(); }));
    EXPECT_EQ(d.curMenuState, 1) << "Open is not offered";

    // A network change, an update check and Open, while the new server's login has not answered.
    NetworkData::shared().setBssid("00:00:5e:00:53:b2");
    connection.sendNetDiscoRequest();
    d.serverPathAvailable();
    AdminServiceClient::shared().currentTime = {};
    AdminServiceClient::shared().update();
    // The new server's login checks for no update: no check is left under way past this row.
    AdminServiceClient::shared().currentTime =
        std::chrono::system_clock::now() + std::chrono::hours(1);
    d.didClickOpen();
    waitFor([] { return false; }, milliseconds(500));
    for (const test::RecordedRequest& r : other.requests()) {
      SCOPED_TRACE(r.method + " " + r.path);
      EXPECT_FALSE(r.hasHeader("authorization"));
      EXPECT_EQ(r.body.find(earlierToken), std::string::npos);
      EXPECT_EQ(r.body.find(earlierRefreshId), std::string::npos);
    }
    EXPECT_TRUE(other.requestsTo(kDiscover).empty());
    EXPECT_TRUE(peers.opened.empty());

    // Answered now: logged in there, and the snapshot follows with its own token.
    other.clearOverrides();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(10)));
    EXPECT_EQ(d.curMenuState, 3);
    ASSERT_TRUE(test::waitForRequests(other, kDiscover, 1, std::chrono::seconds(3)));
    EXPECT_EQ(other.requestsTo(kDiscover)[0].header("authorization"),
              "Bearer " + other.lastAccessToken());
    waitFor([&] { return connection.requestsUnderWay() == 0; });
    delegate.reset();
    AppState::shared().initDone = false;
    HttpTransport::manager().clearConnectionCache();
  }
}

// Calls sent to the earlier server that answer only once the endpoint has changed are not used:
// no token of the earlier server comes back into use or goes to the new one, no location page is
// asked for with it, and the menu stays without Open.
TEST_F(StartupTest, AnswersOfTheEarlierServerAfterTheSwitchAreNotUsed) {
  constexpr const char* kDownloads = "GET /admin-service/client/downloads";
  const auto late = Override::late(std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Override>> answers;
    bool expired;  // the token: the report renews it first
    bool updateCheck;
  };
  const Case cases[] = {
      {"refresh answered late", {{test::kRefresh, late}}, true, false},
      {"fallback login answered late",
       {{test::kRefresh, Override::withStatus(500, "{}")}, {kLogin, late}},
       true,
       false},
      {"report without a location answered late",
       {{kDiscover, Override{200, "{}", "application/json", std::chrono::milliseconds(1500), {}}}},
       false,
       false},
      {"update check answered late", {{kDownloads, late}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    NetworkData::shared().setBssid("00:00:5e:00:53:a1");
    // No update check of the login's own: the row starts the one it needs.
    AdminServiceClient::shared().currentTime =
        std::chrono::system_clock::now() + std::chrono::hours(1);
    peers = {};
    app::AppDelegate& d = launch();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    AppState::shared().initDone = true;
    test::RefServer other;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
    other.setOverride(kLogin, Override::withStatus(503, "{}"));
    server.clearRequests();
    for (const auto& [endpoint, answer] : c.answers) server.setOverride(endpoint, answer);
    if (c.expired) {
      JsonWebToken::shared().accessTokenExpTime =
          std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now()) -
          std::chrono::seconds(30);
    }
    if (c.updateCheck) {
      AdminServiceClient::shared().currentTime = {};
      AdminServiceClient::shared().update();
    } else {
      LocationConnection::shared().sendNetDiscoRequest();
    }
    ASSERT_TRUE(test::waitForRequests(server, c.answers.back().first, 1));

    app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
    view.setHost(other.baseUrl());
    view.saveAction();
    ASSERT_TRUE(test::waitForRequests(other, kLogin, 1));
    // The earlier server's answer comes only now.
    waitFor([] { return false; }, std::chrono::milliseconds(2000));
    EXPECT_FALSE(JsonWebToken::shared().accessToken);
    EXPECT_EQ(d.curMenuState, 1);
    for (const test::RecordedRequest& r : other.requests()) {
      SCOPED_TRACE(r.method + " " + r.path);
      EXPECT_FALSE(r.hasHeader("authorization"));
    }
    EXPECT_TRUE(peers.opened.empty());
    delegate.reset();
    AppState::shared().initDone = false;
    HttpTransport::manager().clearConnectionCache();
  }
}

// Save takes the road the retries take: triggers while its fetch and login are under way start no
// second one, and a 401 opens the registration once.
TEST_F(StartupTest, TriggersDuringASaveStartNoSecondFetchOrLogin) {
  defaults().setString("api", server.baseUrl());
  server.setOverride(kLogin, Override::withStatus(500, "{}"));
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return d.loginRetryWanted(); }));
  const std::size_t earlierLogins = server.requestsTo(kLogin).size();

  test::RefServer other;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
  other.setOverride(kTessilInfo, Override::late(std::chrono::milliseconds(400)));
  Override unknown = Override::withStatus(401, "{}");
  unknown.delay = std::chrono::milliseconds(400);
  other.setOverride(kLogin, unknown);
  app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
  view.setHost(other.baseUrl());
  view.saveAction();
  ASSERT_TRUE(waitFor([&] {
    d.locationUpdated();
    d.serverPathAvailable();
    return d.curMenuState == 2;
  }));
  waitFor(
      [&] {
        d.locationUpdated();
        return false;
      },
      std::chrono::milliseconds(500));
  EXPECT_EQ(other.requestsTo(kTessilInfo).size(), 1u);
  EXPECT_EQ(other.requestsTo(kLogin).size(), 1u);
  EXPECT_EQ(server.requestsTo(kLogin).size(), earlierLogins);
  EXPECT_EQ(peers.dialogs.opened, std::vector<DialogKind>{DialogKind::registration});
  EXPECT_FALSE(d.loginRetryWanted());
}

// A retry timer that fires while a step is under way is not lost, and a success leaves the timer
// running for a step still wanted: here a secret that a locked keyring could not take, which is
// saved once the keyring is unlocked, with no location update or network change.
TEST_F(StartupTest, AStepStillWantedIsRetriedOnItsTimer) {
  test::deleteSecret();
  defaults().removeObject("token");  // a first start: a new secret is made
  defaults().setString("api", server.baseUrl());
  test::lockLoginCollection();
  // The later tests find the keyring unlocked and without this run's secret.
  struct Restore {
    ~Restore() {
      test::unlockLoginCollection();
      test::deleteSecret();
    }
  } restoreAtEnd;
  // The login is under way when the first retry's timer fires.
  server.setOverride(kLogin, Override::late(std::chrono::milliseconds(1200)));
  app::AppDelegate& d =
      launch(std::chrono::hours(1), std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  ASSERT_TRUE(d.secretUnsaved());
  EXPECT_GT(d.retryPause(), std::chrono::milliseconds(0));

  test::unlockLoginCollection();
  ASSERT_TRUE(waitFor([&] { return !d.secretUnsaved(); }, std::chrono::seconds(10)));
  EXPECT_EQ(test::readKeychain("secret").value, AppState::shared().secret);
  EXPECT_EQ(d.retryPause(), std::chrono::milliseconds(0));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 1u);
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
