// The status menu's states, its Open and Download actions, and the notices with their click.
#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "server/LocationConnection.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using app::CurrentState;
using Item = app::CurrentState::Item;
using test::kDeviceId;
using test::kLogin;
using test::kRefresh;
using test::kSecret;
using test::Override;
using test::waitFor;

// The request line the reference server records for the token exchange. Open's tests count
// requests to it to learn whether Open got as far as asking for a page token, and override it to
// make that step fail.
constexpr const char* kExchange = "GET /auth-service/token/exchange";

// menuState turns a raw int into the enum only inside its range. 0 gives none and 4 gives
// updateAvailable, while 5 and -1, one step past either end, give no value.
TEST(MenuStateTest, RawValues) {
  using S = app::AppDelegate::MenuState;
  EXPECT_EQ(app::AppDelegate::menuState(0), S::none);
  EXPECT_EQ(app::AppDelegate::menuState(4), S::updateAvailable);
  EXPECT_EQ(app::AppDelegate::menuState(5), std::nullopt);
  EXPECT_EQ(app::AppDelegate::menuState(-1), std::nullopt);
}

// Each case builds the menu for a sequence of raw states on a fresh delegate, then checks which
// items the shared CurrentState shows and which raw state the delegate remembers.
TEST(StatusMenuTest, VisibleItemsByStateSequence) {
  test::RecordingPeers peers;
  struct Case {
    std::vector<int> states;
    std::vector<Item> visible;
  };
  // State 1 leaves settings, about and quit. 3 adds open, 2 adds registerDevice, and 4 adds update
  // to the item already there. Going from 4 back to 3 drops update, and 2 then 3 swaps
  // registerDevice for open. In 1 3 0 7, the later 0 and 7 leave state 3's items in place, yet
  // curMenuState still ends at 7.
  const Case cases[] = {
      {{1}, {Item::settings, Item::about, Item::quit}},
      {{1, 3}, {Item::open, Item::settings, Item::about, Item::quit}},
      {{1, 2}, {Item::registerDevice, Item::settings, Item::about, Item::quit}},
      {{1, 2, 4}, {Item::registerDevice, Item::settings, Item::about, Item::update, Item::quit}},
      {{1, 3, 4}, {Item::open, Item::settings, Item::about, Item::update, Item::quit}},
      {{1, 3, 4, 3}, {Item::open, Item::settings, Item::about, Item::quit}},
      {{1, 2, 3}, {Item::open, Item::settings, Item::about, Item::quit}},
      {{1, 3, 0, 7}, {Item::open, Item::settings, Item::about, Item::quit}},
      {{1, 3, 1}, {Item::settings, Item::about, Item::quit}},
  };
  for (const Case& c : cases) {
    // The delegate is new for each case, but the visible items are read from
    // CurrentState::shared(), one object for all the cases.
    app::AppDelegate delegate(peers.hooks());
    // Holds the sequence, such as "1 3 4 3 ", so a failed expectation names the case it came from.
    std::string trace;
    for (int state : c.states) {
      delegate.buildMenuFor(state);
      trace += std::to_string(state) + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(CurrentState::shared().visibleItems(), c.visible);
    EXPECT_EQ(delegate.curMenuState, c.states.back());
  }
  // The items stand in the menu once, in this order, the snooze item never.
  const std::vector<std::optional<Item>> menu{
      Item::registerDevice, Item::open,   Item::settings, Item::about,
      std::nullopt,         Item::update, Item::quit};
  // Checked once, after the loop, when the last case has left the delegate in state 1.
  EXPECT_EQ(CurrentState::shared().menu(), menu);
}

TEST(StatusMenuTest, SameStateAgainOnlyLogs) {
  test::RecordingPeers peers;
  test::LogCapture log;
  app::AppDelegate delegate(peers.hooks());
  delegate.buildMenuFor(1);
  delegate.buildMenuFor(3);
  // The spy is made only after state 3 is first built, so it counts only the repeated call.
  QSignalSpy changed(&CurrentState::shared(), &CurrentState::menuChanged);
  delegate.buildMenuFor(3);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(log.hasLine("AppDelegate", "buildMenuFor(state:)", "Menu already in state 3"));
  // The earlier first build is still in the captured log, which shows the repeated call took the
  // other branch.
  EXPECT_TRUE(log.hasLine("AppDelegate", "buildMenuFor(state:)", "Building menu 1"));
}

// A notice sent with action true sets the shared updateAction. The next notice, sent with false,
// clears it again, so only the latest notice decides.
TEST(NoticeTest, RequestFieldsAndUpdateAction) {
  test::RecordingPeers peers;
  app::AppDelegate delegate(peers.hooks());
  delegate.notify("Download update - Version: 2.0", std::nullopt,
                  "Click here to download the latest version.", true);
  EXPECT_TRUE(CurrentState::shared().updateAction);
  // An empty string is passed here, where the first notice passed nullopt, so the two requests
  // show the difference in their subtitle field.
  delegate.notify("Location found", std::string(), "Location: HQ", false);
  EXPECT_FALSE(CurrentState::shared().updateAction);

  ASSERT_EQ(peers.notifications.added.size(), 2u);
  const app::NoticeRequest& update = peers.notifications.added[0];
  EXPECT_EQ(update.identifier, "Notification");
  EXPECT_EQ(update.title, "Download update - Version: 2.0");
  EXPECT_EQ(update.subtitle, std::nullopt);
  EXPECT_EQ(update.body, "Click here to download the latest version.");
  // Both requests carry a one-second delay and the same identifier, "Notification", whatever their
  // title.
  EXPECT_EQ(update.delay, std::chrono::seconds(1));
  EXPECT_TRUE(update.clickable);
  const app::NoticeRequest& found = peers.notifications.added[1];
  EXPECT_EQ(found.identifier, "Notification");
  EXPECT_EQ(found.subtitle, std::string());  // an empty subtitle is set all the same
  EXPECT_FALSE(found.clickable);
}

// Setting addError makes the recording notification peer refuse every request. The refusal is
// checked through waitFor, so the test holds even when the error arrives after notify has
// returned.
TEST(NoticeTest, RefusedNoticeIsLogged) {
  test::RecordingPeers peers;
  test::LogCapture log;
  peers.notifications.addError = "Notifications are not allowed";
  app::AppDelegate delegate(peers.hooks());
  delegate.notify("Location not found", std::nullopt, "Please add a location.", false);
  ASSERT_TRUE(waitFor([&] { return log.count("Could not display notification") > 0; }));
  // The logged text wraps the peer's error string as Optional(...).
  EXPECT_TRUE(log.hasLine("AppDelegate", "notify(title:subtitle:body:action:)",
                          "Could not display notification: Optional(Notifications are not "
                          "allowed)"));
}

// Only the https address that parses gets opened. The http and file schemes, the malformed address
// and the empty string are all refused, and each refusal both logs and posts a notice.
TEST(NoticeTest, DownloadAndUpdateNoticeClickOpenHttpsOnly) {
  struct Case {
    const char* updateURL;
    bool opened;
  };
  const Case cases[] = {
      {"https://downloads.example.test/kestro_2.0_amd64.deb", true},
      {"http://downloads.example.test/kestro.deb", false},
      {"file:///tmp/kestro.deb", false},
      {"https://exa mple.test/%%", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updateURL);
    test::RecordingPeers peers;
    test::LogCapture log;
    app::AppDelegate delegate(peers.hooks());
    // updateURL lives on the AdminServiceClient singleton, outside the per-case peers, so it is
    // cleared after the loop.
    AdminServiceClient::shared().updateURL = c.updateURL;

    delegate.didClickDownload();
    // A click on the update notice; then on a later notice that is no update notice.
    delegate.notify("Download update - Version: 2.0", std::nullopt, "Click here.", true);
    // clicked is the callback the delegate gives the notification peer, and it must be set before
    // the test calls it.
    ASSERT_TRUE(peers.notifications.clicked);
    peers.notifications.clicked();
    delegate.notify("Location found", std::nullopt, "Location: HQ", false);
    // This second click follows a notice sent with action false, which clears updateAction, so it
    // must open nothing.
    peers.notifications.clicked();

    // In the https case exactly two opens are expected: one from the Download menu item and one
    // from the click on the update notice. The click after "Location found" adds none, and the
    // refused cases expect no opens and two refusals.
    const std::vector<QUrl> expected =
        c.opened ? std::vector<QUrl>(2, QUrl(c.updateURL)) : std::vector<QUrl>{};
    EXPECT_EQ(peers.opened, expected);
    EXPECT_EQ(log.count("Update URL is not a valid https URL"), c.opened ? 0u : 2u);
    // A refused address is told, from the menu and from the notice alike.
    EXPECT_EQ(peers.notifications.count("Update not opened"), c.opened ? 0u : 2u);
    EXPECT_TRUE(log.hasLine("AppDelegate", "didClickDownload()", "Download option selected"));
  }
  AdminServiceClient::shared().updateURL.clear();
}

// Open against the reference server, with a logged-in device.
class OpenTest : public ::testing::Test {
protected:
  // Shared objects are wired before their state is reset. The auth service and the API are then
  // pointed at the reference server, whose CA is trusted. The delegate is made last, after the
  // device id and secret it relies on are set.
  void SetUp() override {
    app::Kestro::wireSharedObjects();
    test::resetSharedState();
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    AuthServiceClient::shared().endpoint = server.baseUrl();
    TessilInfo::shared().apiUrl = server.baseUrl();
    TessilInfo::shared().kestroUiUrl = "https://portal.example.test";
    AppState::shared().deviceId = Uuid::parse(kDeviceId);
    AppState::shared().secret = kSecret;
    delegate = std::make_unique<app::AppDelegate>(peers.hooks());
  }
  // Waits until no LocationConnection renewal is under way before the delegate is destroyed and
  // the cached connections are dropped.
  void TearDown() override {
    waitFor([] { return LocationConnection::shared().renewalsUnderWay() == 0; });
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }

  // Logs in with the stored device id and secret and puts the result into the shared JsonWebToken.
  // It then clears the server's recorded requests, so later request counts hold only what Open
  // sent.
  void logIn() {
    int status = 0;
    AuthServiceClient::shared().loginWithStatus(
        DeviceLoginTO{*AppState::shared().deviceId, kSecret, std::nullopt},
        [&](int s, const AuthResultTO& result) {
          status = s;
          JsonWebToken::shared().update(result);
        });
    ASSERT_TRUE(waitFor([&] { return status != 0; }));
    ASSERT_EQ(status, 200);
    server.clearRequests();
  }

  // Clicks Open and waits for the end of its road: every road ends in a line of Open's (the page
  // opened, or why not), or in a renewal refused as unauthorized, which the registration takes.
  void clickOpen() {
    // The count is taken before the click, so endings left in the log by an earlier click in the
    // same test do not satisfy the wait.
    const std::size_t before = openEndings();
    delegate->didClickOpen();
    ASSERT_TRUE(waitFor([&] { return openEndings() > before; })) << log.all();
  }
  // Counts each log line that ends an Open: the unauthorized answer to a login, plus every
  // warning- or info-level line from didClickOpen. One successful open that logs a single such
  // line raises the count by one.
  std::size_t openEndings() {
    std::size_t endings = log.count("Unauthorized status received from login call");
    for (const char* level : {"[WARNING] ", "[INFO] "}) {
      endings += log.count(std::string(level) + "AppDelegate - didClickOpen() - ");
    }
    return endings;
  }

  test::RefServer server;
  test::LogCapture log;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
};

TEST_F(OpenTest, OpensTheLocationPageAndLogsItMasked) {
  logIn();
  clickOpen();
  ASSERT_EQ(peers.opened.size(), 1u);
  // The exchange token the server last gave out must appear in the opened address but nowhere in
  // the captured log.
  const std::string token = server.lastExchangeToken();
  ASSERT_FALSE(token.empty());
  // The device id goes into the page path in lowercase form.
  const std::string id = Uuid::parse(kDeviceId)->lowercasedString();
  EXPECT_EQ(
      peers.opened[0].toString(QUrl::FullyEncoded).toStdString(),
      "https://portal.example.test/login/" + id + "?exToken=" + token + "&versionUpdate=false");
  EXPECT_TRUE(log.hasLine("AppDelegate", "didClickOpen()",
                          "URL to be opened https://portal.example.test/login/" + id +
                              "?exToken=<masked>&versionUpdate=false"));
  EXPECT_EQ(log.all().find(token), std::string::npos);
}

TEST_F(OpenTest, WithoutTokenOrPortal) {
  // No login has happened yet, so there is no token, and Open stops before any request.
  clickOpen();
  EXPECT_TRUE(log.hasLine("AppDelegate", "didClickOpen()", "Device Id or JWT are missing"));
  EXPECT_EQ(peers.notifications.count("Host connection error"), 1u);
  logIn();
  // With a valid token but an empty portal address, building the page address fails instead.
  TessilInfo::shared().kestroUiUrl = "";
  clickOpen();
  EXPECT_TRUE(log.hasLine("AppDelegate", "didClickOpen()", "Could not build Location page URL"));
  EXPECT_EQ(peers.notifications.count("Host connection error"), 2u);
  EXPECT_TRUE(peers.opened.empty());
  // Neither failure reached the exchange, so both are caught before the server is asked.
  EXPECT_EQ(server.requestsTo(kExchange).size(), 0u);
}

// A server that gives no exchange token: the portal page is not opened without one, and the user
// hears that the server could not be reached.
TEST_F(OpenTest, NoExchangeTokenOpensNothingAndTellsTheUser) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* warning;
  };
  // Status 500, a 200 without a token, and an unreachable port all end in the same warning,
  // differing only in the status, where -1 stands for no answer at all. The fourth case fails
  // earlier, at the renewal.
  const Case cases[] = {
      {"exchange answered 500",
       [this] { server.setOverride(kExchange, Override::withStatus(500, "{}")); },
       "No exchange token received (status 500), not opening the Location page"},
      {"exchange answered 200 without a token",
       [this] { server.setOverride(kExchange, Override::empty(200)); },
       "No exchange token received (status 200), not opening the Location page"},
      {"server unreachable", [] { AuthServiceClient::shared().endpoint = "https://127.0.0.1:1"; },
       "No exchange token received (status -1), not opening the Location page"},
      {"token renewal unanswered",
       [this] {
         // An expiry at the current second makes the token due for renewal, and with refresh and
         // login both answering 503 there is no way to renew it.
         JsonWebToken::shared().accessTokenExpTime =
             std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now());
         server.setOverride(kRefresh, Override::withStatus(503, "{}"));
         server.setOverride(kLogin, Override::withStatus(503, "{}"));
       },
       "Could not renew the token, not opening the Location page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides and the endpoint are reset on each pass, because the previous case's fail step may
    // have changed either.
    server.clearOverrides();
    AuthServiceClient::shared().endpoint = server.baseUrl();
    logIn();
    c.fail();
    peers.opened.clear();
    peers.notifications.added.clear();
    clickOpen();
    EXPECT_TRUE(peers.opened.empty());
    ASSERT_EQ(peers.notifications.added.size(), 1u);
    EXPECT_EQ(peers.notifications.added[0].title, "Host connection error");
    EXPECT_TRUE(log.hasLine("AppDelegate", "didClickOpen()", c.warning)) << log.all();
  }
  // The unreachable case points the endpoint elsewhere, so it is restored after the loop.
  AuthServiceClient::shared().endpoint = server.baseUrl();
}

// A token with five seconds left is due for renewal, and every case expects exactly one refresh
// per click. When the refresh is refused with 401, one login follows. The page opens only if the
// token that comes back lives for the hour.
TEST_F(OpenTest, ShortLivedTokenIsRenewedOnceAtMost) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetimeAfterRenewal;
    std::optional<int> refreshStatus;  // unset: the normal answer
    std::optional<int> loginStatus;
    std::size_t opened;
    std::size_t logins;
  };
  const Case cases[] = {
      {"renewed for an hour", std::chrono::hours(1), {}, {}, 1, 0},
      {"renewed but short-lived again", std::chrono::seconds(5), {}, {}, 0, 0},
      {"refresh refused, login refused", std::chrono::hours(1), 401, 401, 0, 1},
      {"refresh refused, login renews", std::chrono::hours(1), 401, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearOverrides();
    server.setTokenLifetime(std::chrono::seconds(5));
    logIn();
    // willExpire(10) holds for the five-second token, which confirms it is already due before Open
    // runs.
    ASSERT_TRUE(JsonWebToken::shared().willExpire(10));
    server.setTokenLifetime(c.lifetimeAfterRenewal);
    if (c.refreshStatus) server.setOverride(kRefresh, Override::withStatus(*c.refreshStatus, "{}"));
    if (c.loginStatus) server.setOverride(kLogin, Override::withStatus(*c.loginStatus, "{}"));
    peers.opened.clear();
    clickOpen();
    EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
    EXPECT_EQ(server.requestsTo(kLogin).size(), c.logins);
    EXPECT_EQ(server.requestsTo(kExchange).size(), c.opened);
    EXPECT_EQ(peers.opened.size(), c.opened);
  }
}

// A night asleep longer than the token's life: the boot clock goes on while the monotonic one
// stands still, and at the server the token has run out too. Open renews it first, so the exchange
// carries the fresh token and the page opens at the first click.
TEST_F(OpenTest, AfterASleepLongerThanTheTokensLifeTheExchangeGetsAFreshToken) {
  // bootNow replaces the boot clock with a value the test controls. The scope guard unhooks it
  // even when an ASSERT ends the test early.
  BootClock::time_point boot = BootClock::now();
  JsonWebToken& jwt = JsonWebToken::shared();
  jwt.bootNow = [&] { return boot; };
  const auto unhook = qScopeGuard([&] { jwt.bootNow = nullptr; });
  logIn();
  const std::string slept = server.lastAccessToken();
  // Only the boot clock moves forward nine hours, and the server then revokes the old token, so it
  // is stale on both sides.
  boot += std::chrono::hours(9);
  server.revokeAccessTokens();
  clickOpen();
  EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
  const auto exchanges = server.requestsTo(kExchange);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_NE(server.lastAccessToken(), slept);
  // The exchange must carry the token the refresh just issued, not the one from before the sleep.
  EXPECT_EQ(exchanges[0].header("authorization"), "Bearer " + server.lastAccessToken());
  EXPECT_EQ(peers.opened.size(), 1u);
  EXPECT_EQ(peers.notifications.count("Host connection error"), 0u);
}

// A renewal that gives no usable token (a life of 10 seconds or less, an exp before its iat, no
// exp) opens nothing and tells the user, as Open's other failures do.
TEST_F(OpenTest, NoUsableTokenAfterTheRenewalTellsTheUser) {
  struct Case {
    const char* name;
    std::function<void()> renewal;
  };
  // Builds a renewal step that sets the life the server gives the next token it issues.
  const auto lifetime = [this](std::chrono::seconds s) {
    return [this, s] { server.setTokenLifetime(s); };
  };
  // Builds a renewal step that makes the refresh answer 200 with the given claims, for claims the
  // lifetime setting cannot produce.
  const auto answer = [this](const std::string& claims) {
    const std::string body = R"({"accessToken":"kat.renewed","claims":)" + claims + "}";
    return [this, body] { server.setOverride(kRefresh, Override::withStatus(200, body)); };
  };
  const Case cases[] = {
      {"a life of 10 seconds", lifetime(std::chrono::seconds(10))},
      {"a life of 1 second", lifetime(std::chrono::seconds(1))},
      {"exp at iat", lifetime(std::chrono::seconds(0))},
      {"exp before iat", lifetime(std::chrono::seconds(-60))},
      {"no exp", answer(R"({"iat":1700000000000,"username":"u"})")},
      {"exp no number", answer(R"({"iat":1700000000000,"exp":"later"})")},
  };
  // The captured log keeps every case's lines, so the expected count of the warning grows by one
  // per case, from 1 to 6.
  std::size_t told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearOverrides();
    // The five-second life at login makes Open renew first, so each case's renewal step decides
    // the outcome.
    server.setTokenLifetime(std::chrono::seconds(5));
    logIn();
    c.renewal();
    peers.opened.clear();
    peers.notifications.added.clear();
    clickOpen();
    EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
    EXPECT_EQ(server.requestsTo(kExchange).size(), 0u);
    EXPECT_TRUE(peers.opened.empty());
    ASSERT_EQ(peers.notifications.added.size(), 1u);
    EXPECT_EQ(peers.notifications.added[0].title, "Host connection error");
    EXPECT_EQ(log.count("The renewed token is not valid for more than 10 seconds, not opening the "
                        "Location page"),
              ++told)
        << log.all();
  }
}

}  // namespace
}  // namespace kestro
