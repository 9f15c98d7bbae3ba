/*
 * Drives a location connection end to end against the fixture's reference server. It checks when a
 * network snapshot is reported, how expired and refused tokens are renewed, and how failures are
 * told. Each test calls logIn, then changes netData, state, jwt, the clocks or server overrides,
 * and triggers reportAndSettle or sendNetDiscoRequest. Results are read from the server's requests
 * by path, the delegate's notices and counters, and captured log lines. A snapshot counts as
 * reported only after an ERL answer: an unchanged reported snapshot starts no request, while a
 * blocked or failed one goes out again on the next trigger.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <nlohmann/json.hpp>

#include "ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::kDeviceId;
using test::kDiscover;
using test::kLogin;
using test::kRefresh;
using test::kSecret;
using test::logged;
using test::Override;
using test::ReportFixture;
using test::waitFor;

// Plain fixture type, so the guard and refused-token suites can derive from it.
class LocationReportTest : public ReportFixture {};

TEST_F(LocationReportTest, FirstReportIsSentUnchangedIsNotChangedIs) {
  logIn();
  reportAndSettle();
  ASSERT_EQ(count(kDiscover), 1u);

  // The body is built from the fixture's netData and gatewayMac: the device id, one device entry
  // with its BSSID, an empty ssidList and the gateway MAC.
  auto request = server.requestsTo(kDiscover)[0];
  EXPECT_EQ(request.header("authorization"), "Bearer " + server.lastAccessToken());
  EXPECT_EQ(request.header("content-type"), "application/json");
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["deviceId"], kDeviceId);
  ASSERT_EQ(body["device"].size(), 1u);
  EXPECT_EQ(body["device"][0]["bssid"], "00:00:5e:00:53:a1");
  EXPECT_EQ(body["ssidList"], nlohmann::json::array());
  EXPECT_EQ(body["gatewayMac"], "00:00:5e:00:53:fe");
  EXPECT_EQ(delegate.count("Location found"), 1u);

  {
    test::LogCapture log;
    // The same snapshot again: no request starts, and the skip is logged exactly once.
    connection->sendNetDiscoRequest();
    EXPECT_EQ(connection->requestsUnderWay(), 0u);
    EXPECT_EQ(
        logged(log, "INFO", "No network data changes detected, will not send location request."),
        1u)
        << log.all();
  }

  // A new BSSID makes the snapshot differ, so it is reported again.
  netData.setBssid("00:00:5e:00:53:a2");
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 2u);
}

// The interface name and scanned SSIDs do not decide a change. After setting both, the snapshot
// still counts as already reported.
TEST_F(LocationReportTest, ChangesOnlyInNameOrScannedNetworksAreNotReported) {
  logIn();
  reportAndSettle();
  ASSERT_EQ(count(kDiscover), 1u);

  netData.setName("wlan1");
  netData.addSsid("Office", "00:00:5e:00:53:b1", -60);
  test::LogCapture log;
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 0u);
  EXPECT_EQ(
      logged(log, "INFO", "No network data changes detected, will not send location request."), 1u)
      << log.all();
  EXPECT_EQ(count(kDiscover), 1u);
}

// A snooze set in state neither stops the report nor hides its Location found notice.
TEST_F(LocationReportTest, ASnoozeDoesNotHoldReportsBack) {
  logIn();
  state.snoozeFor(2);
  ASSERT_TRUE(state.snoozeUntil);
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 1u);
  EXPECT_EQ(delegate.count("Location found"), 1u);
}

// With no gateway MAC the body leaves the key out rather than sending an empty value.
TEST_F(LocationReportTest, FailedGatewayLookupLeavesGatewayMacOut) {
  logIn();
  gatewayMac.reset();
  reportAndSettle();
  ASSERT_EQ(count(kDiscover), 1u);
  EXPECT_FALSE(nlohmann::json::parse(server.requestsTo(kDiscover)[0].body).contains("gatewayMac"));
}

// An empty NetworkData is filled through populate exactly once before the body is built;
// populateCalls counts those calls.
TEST_F(LocationReportTest, EmptySnapshotIsRefreshedBeforeComposing) {
  logIn();
  netData = NetworkData();
  reportAndSettle();
  EXPECT_EQ(populateCalls, 1);
}

// One condition that must stop a report. apply sets it on state or on the token. warning is the
// expected WARNING text, or nullptr when the stop is silent.
struct Guard {
  const char* name;
  std::function<void(AppState&, JsonWebToken&)> apply;
  const char* warning;  // nullptr: dropped without a trace
};

void PrintTo(const Guard& g, std::ostream* os) {
  *os << g.name;
}

class LocationReportGuardTest : public LocationReportTest,
                                public ::testing::WithParamInterface<Guard> {};

TEST_P(LocationReportGuardTest, GuardStopsTheReportUntilLifted) {
  logIn();
  std::optional<std::string> token = jwt.accessToken;
  GetParam().apply(state, jwt);
  {
    test::LogCapture log;
    connection->sendNetDiscoRequest();
    EXPECT_EQ(connection->requestsUnderWay(), 0u);
    // populateCalls staying at zero shows the guard acts before the snapshot is refreshed.
    EXPECT_EQ(populateCalls, 0);
    if (GetParam().warning) {
      EXPECT_EQ(logged(log, "WARNING", GetParam().warning), 1u) << log.all();
    }
    // A warning is expected to mention LocationConnection exactly once; a silent guard must not
    // mention it at all.
    EXPECT_EQ(log.count("LocationConnection"), GetParam().warning ? 1u : 0u) << log.all();
  }

  // Nothing was counted as reported: once the guard is lifted the same snapshot goes out.
  state.initDone = true;
  // Every guard is undone here, whichever one apply set, and the saved token is restored.
  state.sleeping = state.offline = false;
  state.deviceId = Uuid::parse(kDeviceId);
  jwt.accessToken = token;
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 1u);
}

// With both the device id and the token missing, the device-id warning is the one expected, so
// that check comes before the token check.
INSTANTIATE_TEST_SUITE_P(
    Guards, LocationReportGuardTest,
    ::testing::Values(
        Guard{"StartUpNotDone", [](AppState& s, JsonWebToken&) { s.initDone = false; }, nullptr},
        Guard{"Asleep", [](AppState& s, JsonWebToken&) { s.sleeping = true; }, nullptr},
        Guard{"Offline", [](AppState& s, JsonWebToken&) { s.offline = true; }, nullptr},
        Guard{"NoDeviceId", [](AppState& s, JsonWebToken&) { s.deviceId.reset(); },
              "Could not send Location request, device Id is nil"},
        Guard{"NoDeviceIdNorToken",
              [](AppState& s, JsonWebToken& j) {
                s.deviceId.reset();
                j.accessToken.reset();
              },
              "Could not send Location request, device Id is nil"},
        Guard{"NoToken", [](AppState&, JsonWebToken& j) { j.accessToken.reset(); },
              "Could not send Location request, no JWT present"}),
    [](const auto& info) { return std::string(info.param.name); });

// An expired token is refreshed rather than replaced by a login, and the report carries the new
// token. The log prints the expiry in UTC as yyyy-MM-dd HH:mm:ss wrapped in Optional(... +0000).
TEST_F(LocationReportTest, ExpiredTokenIsRefreshedAndTheReportReachesTheServerOnce) {
  logIn();
  std::string oldToken = *jwt.accessToken;
  expireToken();
  // The expiry's count since the epoch is passed as seconds, with UTC, to rebuild the text the log
  // line prints.
  std::string expiry =
      QDateTime::fromSecsSinceEpoch(jwt.accessTokenExpTime->time_since_epoch().count(), Qt::UTC)
          .toString("yyyy-MM-dd HH:mm:ss")
          .toStdString();
  test::LogCapture log;
  reportAndSettle();
  EXPECT_EQ(logged(log, "INFO", "Token expired at Optional(" + expiry + " +0000)"), 1u)
      << log.all();
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(count(kLogin), 0u);
  ASSERT_EQ(count(kDiscover), 1u);
  EXPECT_NE(server.lastAccessToken(), oldToken);
  EXPECT_EQ(server.requestsTo(kDiscover)[0].header("authorization"),
            "Bearer " + server.lastAccessToken());
  EXPECT_FALSE(jwt.isExpired());

  // The retried report counts as reported: the same snapshot is not sent again.
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 0u);
}

// The second trigger finds the same snapshot already under way. One request and one renewal run,
// so the server sees one refresh and one report.
TEST_F(LocationReportTest, TriggerDuringARenewalDoesNotRenewOrSendAgain) {
  logIn();
  expireToken();
  connection->sendNetDiscoRequest();
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 1u);
  EXPECT_EQ(connection->renewalsUnderWay(), 1u);
  ASSERT_TRUE(waitFor([this] { return connection->requestsUnderWay() == 0; }));
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(count(kDiscover), 1u);
}

// A refresh answered 500 falls back to a login with the device id and secret from state. The
// report then goes out with the login's token, and only Location found is shown.
TEST_F(LocationReportTest, FailedRefreshFallsBackToDeviceLogin) {
  logIn();
  server.setOverride(kRefresh, Override::withStatus(500, "{}"));
  expireToken();
  reportAndSettle();
  EXPECT_EQ(count(kRefresh), 1u);
  ASSERT_EQ(count(kLogin), 1u);
  auto login = nlohmann::json::parse(server.requestsTo(kLogin)[0].body);
  EXPECT_EQ(login["deviceId"], kDeviceId);
  EXPECT_EQ(login["secret"], kSecret);
  ASSERT_EQ(count(kDiscover), 1u);
  EXPECT_EQ(server.requestsTo(kDiscover)[0].header("authorization"),
            "Bearer " + server.lastAccessToken());
  EXPECT_TRUE(delegate.notices.size() == 1 && delegate.notices[0].title == "Location found");
}

// The login that a failed renewal falls back to hands its answer and the server's Retry-After to
// the application, which counts it with its own logins and holds them all back; the renewal logs
// in no sooner than that wait allows, and a 200 without a token is no login.
TEST_F(LocationReportTest, TheRenewalsLoginWaitsForRetryAfterAndNeedsAToken) {
  using Answers = std::vector<std::pair<LoginAnswer, std::optional<std::chrono::seconds>>>;
  // Answers lists each renewal login handed to the delegate: its result, and the Retry-After wait
  // when the server sent one.
  logIn();
  server.setOverride(kRefresh, Override::withStatus(500, "{}"));
  server.setOverride(kLogin, Override::withStatus(429, "{}"));
  // The 429 login answer carries Retry-After 120, which the delegate receives as 120 seconds.
  server.setRetryAfter(kLogin, "120");
  expireToken();
  reportAndSettle();
  EXPECT_EQ(count(kLogin), 1u);
  EXPECT_EQ(delegate.renewalLogins, (Answers{{LoginAnswer::failed, std::chrono::seconds(120)}}));

  // What the application's road holds.
  state.loginNotBefore = bootClock + std::chrono::seconds(120);
  // loginNotBefore lies 120 s past bootClock, so this renewal refreshes again (two refreshes) but
  // makes no login.
  reportAndSettle();
  EXPECT_EQ(count(kRefresh), 2u);
  EXPECT_EQ(count(kLogin), 1u) << "the server asked for no login yet";

  // Advancing bootClock by 120 s reaches loginNotBefore, so the next renewal may log in.
  bootClock += std::chrono::seconds(120);
  server.clearOverrides();
  server.setOverride(kRefresh, Override::withStatus(500, "{}"));
  // A malformed login answer holds no token. It is told to the delegate as failed, with no wait,
  // and no report is sent.
  server.setOverride(kLogin, Override::malformed());
  test::LogCapture log;
  reportAndSettle();
  EXPECT_EQ(count(kLogin), 2u);
  EXPECT_EQ(log.count("Login call answered 200 without an access token"), 1u);
  EXPECT_EQ(count(kDiscover), 0u);

  // With the login override replaced by a default one, the third login succeeds and the report
  // goes out with its token.
  server.setOverride(kLogin, {});
  reportAndSettle();
  EXPECT_EQ(count(kLogin), 3u);
  ASSERT_EQ(count(kDiscover), 1u);
  EXPECT_EQ(server.requestsTo(kDiscover)[0].header("authorization"),
            "Bearer " + server.lastAccessToken());
  EXPECT_EQ(delegate.renewalLogins, (Answers{{LoginAnswer::failed, std::chrono::seconds(120)},
                                             {LoginAnswer::failed, std::nullopt},
                                             {LoginAnswer::loggedIn, std::nullopt}}));
}

// Without a secret the fallback login cannot be made: there is no login and no report. The
// snapshot stays unreported, so the next trigger renews again, which gives two refreshes.
TEST_F(LocationReportTest, FailedRefreshWithoutSecretSendsNothingAndLeavesTheSnapshotUnreported) {
  logIn();
  server.setOverride(kRefresh, Override::withStatus(500, "{}"));
  state.secret.reset();
  expireToken();
  reportAndSettle();
  EXPECT_EQ(count(kLogin), 0u);
  EXPECT_EQ(count(kDiscover), 0u);

  // The next trigger tries the same snapshot again.
  reportAndSettle();
  EXPECT_EQ(count(kRefresh), 2u);
}

// With loggedIn set, a 401 from the fallback login asks for registration. The delegate gets one
// notice, menu state 2 and one register click, and loggedIn is cleared.
TEST_F(LocationReportTest, UnauthorizedLoginWhileLoggedInAsksForRegistrationOnce) {
  logIn();
  state.loggedIn = true;
  server.setOverride(kRefresh, Override::withStatus(401, "{}"));
  server.setOverride(kLogin, Override::withStatus(401, "{}"));
  expireToken();
  test::LogCapture log;
  reportAndSettle();

  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Registration needed");
  EXPECT_EQ(delegate.notices[0].body, "Please register your device");
  EXPECT_FALSE(delegate.notices[0].subtitle);
  EXPECT_FALSE(delegate.notices[0].action);
  EXPECT_EQ(delegate.menuStates, std::vector<int>{2});
  EXPECT_EQ(delegate.registerClicks, 1);
  EXPECT_FALSE(state.loggedIn);
  EXPECT_EQ(count(kDiscover), 0u);
  EXPECT_EQ(logged(log, "WARNING", "Unauthorized status received from login call 401"), 1u)
      << log.all();
  // One refresh and one login: the refused login does not start another renewal.
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(count(kLogin), 1u);

  // A later trigger renews once more but tells the user nothing new.
  reportAndSettle();
  EXPECT_EQ(count(kRefresh), 2u);
  EXPECT_EQ(count(kLogin), 2u);
  EXPECT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.registerClicks, 1);
}

// refuse sets how the server drops a token that has not expired. logins is the expected number of
// device logins. Going by the instantiated counts, a revoked token still refreshes with no login,
// while forgotten tokens need one login.
struct RefusedToken {
  const char* name;
  void (*refuse)(test::RefServer&);
  std::size_t logins;  // the refresh is refused too, so the renewal falls back to a login
};

void PrintTo(const RefusedToken& r, std::ostream* os) {
  *os << r.name;
}

class LocationReportRefusedTokenTest : public LocationReportTest,
                                       public ::testing::WithParamInterface<RefusedToken> {};

// The server refuses a token that has not expired yet and answers the report 401.
TEST_P(LocationReportRefusedTokenTest, UnauthorizedReportRenewsTheTokenOnceAndIsSentAgain) {
  logIn();
  const std::string oldToken = *jwt.accessToken;
  GetParam().refuse(server);
  reportAndSettle();

  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(count(kLogin), GetParam().logins);
  const auto reports = server.requestsTo(kDiscover);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].header("authorization"), "Bearer " + oldToken);
  EXPECT_EQ(reports[1].header("authorization"), "Bearer " + server.lastAccessToken());
  EXPECT_EQ(reports[1].body, reports[0].body);
  EXPECT_EQ(jwt.accessToken, server.lastAccessToken());
  EXPECT_EQ(delegate.count("Location found"), 1u);
  EXPECT_EQ(delegate.count("Location not found"), 0u);
  EXPECT_EQ(count("GET /auth-service/token/exchange"), 0u);

  // Reported: the same snapshot does not go out again.
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RefusedTokens, LocationReportRefusedTokenTest,
    ::testing::Values(
        RefusedToken{"Revoked", [](test::RefServer& s) { s.revokeAccessTokens(); }, 0},
        RefusedToken{"ForgottenByARestart", [](test::RefServer& s) { s.forgetTokens(); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A second 401 after the renewal ends the attempt: two reports, one refresh, no notice and no
// exchange. The snapshot stays unreported, so once the override is cleared the next trigger sends
// it again without another refresh.
TEST_F(LocationReportTest, SecondUnauthorizedAnswerIsAFailedReport) {
  logIn();
  server.setOverride(kDiscover, Override::withStatus(401, R"({"error":"unauthorized"})"));
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 2u);
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(delegate.count("Location not found"), 0u);
  EXPECT_EQ(count("GET /auth-service/token/exchange"), 0u);

  // Not counted as reported: the next trigger sends it again.
  server.clearOverrides();
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 3u);
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(delegate.count("Location found"), 1u);
}

// The forgotten token is refused. Its refresh is refused too, and the fallback login gets 401, so
// only the registration notice is shown and nothing further is tried.
TEST_F(LocationReportTest, UnauthorizedReportWhoseRenewalIsRefusedEndsThere) {
  logIn();
  state.loggedIn = true;
  server.forgetTokens();
  server.setOverride(kLogin, Override::withStatus(401, "{}"));
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), 1u);
  EXPECT_EQ(count(kRefresh), 1u);
  EXPECT_EQ(count(kLogin), 1u);
  EXPECT_EQ(delegate.count("Registration needed"), 1u);
  // The refused token would only be refused again by the exchange of the location page.
  EXPECT_EQ(delegate.count("Location not found"), 0u);
  EXPECT_EQ(count("GET /auth-service/token/exchange"), 0u);
}

// Each way a report can end without an ERL. makeNextReportFail sets one of them up on the server,
// the transport or the endpoint.
enum class Failure {
  serverError,
  gatewayPage,
  undecodableAnswer,
  emptyAnswer,
  timedOut,
  noServer,
  tokenRenewalUnanswered
};

class FailedReportTest : public ReportFixture,
                         public ::testing::WithParamInterface<std::pair<const char*, Failure>> {
protected:
  // The timedOut case lowers the transport-wide default timeout, which outlives the test. It is
  // put back to 60 s before the fixture tears down.
  void TearDown() override {
    HttpTransport::setDefaultTimeout(std::chrono::seconds(60));
    ReportFixture::TearDown();
  }

  void makeNextReportFail(Failure failure) {
    switch (failure) {
      case Failure::serverError:
        server.setOverride(kDiscover, Override::withStatus(500, "{}"));
        break;
      case Failure::gatewayPage: {
        Override page = Override::withStatus(502, "<html>Bad Gateway</html>");
        page.contentType = "text/html";
        server.setOverride(kDiscover, page);
        break;
      }
      case Failure::undecodableAnswer: server.setOverride(kDiscover, Override::malformed()); break;
      case Failure::emptyAnswer: server.setOverride(kDiscover, Override::empty()); break;
      case Failure::timedOut:
        // A 300 ms timeout against an answer delayed 2 s, so the request times out before the
        // answer arrives.
        HttpTransport::setDefaultTimeout(std::chrono::milliseconds(300));
        server.setOverride(kDiscover, Override::late(std::chrono::seconds(2)));
        break;
      // The endpoint is moved to port 1 on the loopback address, where the reference server is not
      // listening.
      case Failure::noServer: kestro.endpoint = "https://127.0.0.1:1"; break;
      // The token is expired, and both refresh and login are answered 503, so the renewal fails
      // before any report is sent.
      case Failure::tokenRenewalUnanswered:
        expireToken();
        server.setOverride(kRefresh, Override::withStatus(503, "{}"));
        server.setOverride(kLogin, Override::withStatus(503, "{}"));
        break;
    }
  }
};

// A report the server did not answer with an ERL is no answer without location: nothing is shown,
// no page is opened, and the next trigger sends the same snapshot again.
TEST_P(FailedReportTest, IsNeitherShownNorCountedAsReported) {
  logIn();
  makeNextReportFail(GetParam().second);
  test::LogCapture log;
  reportAndSettle();
  EXPECT_EQ(
      logged(log, "WARNING", "Location request failed, it will be sent again with the next update"),
      1u)
      << log.all();
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(connection->pageRequestsUnderWay(), 0u);
  EXPECT_EQ(count("GET /auth-service/token/exchange"), 0u);
  EXPECT_TRUE(opened.empty());
  // failedReportsInARow is one after the failure and back to zero once the next report succeeds.
  EXPECT_EQ(connection->failedReportsInARow(), 1u);

  // Every setting makeNextReportFail may have changed is reset here, including the endpoint and
  // timeout, so each case recovers the same way.
  server.clearOverrides();
  kestro.endpoint = server.baseUrl();
  HttpTransport::setDefaultTimeout(std::chrono::seconds(60));
  // The count is taken first because cases differ in how many reports reached the server: none
  // when the renewal failed or the endpoint was unreachable.
  const std::size_t sent = count(kDiscover);
  reportAndSettle();
  EXPECT_EQ(count(kDiscover), sent + 1);
  EXPECT_EQ(delegate.count("Location found"), 1u);
  EXPECT_EQ(connection->failedReportsInARow(), 0u);

  // After the successful retry the snapshot counts as reported, so the next trigger starts
  // nothing.
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedReportTest,
    ::testing::Values(std::pair("ServerError", Failure::serverError),
                      std::pair("GatewayPage", Failure::gatewayPage),
                      std::pair("UndecodableAnswer", Failure::undecodableAnswer),
                      std::pair("EmptyAnswer", Failure::emptyAnswer),
                      std::pair("TimedOut", Failure::timedOut),
                      std::pair("NoServer", Failure::noServer),
                      std::pair("TokenRenewalUnanswered", Failure::tokenRenewalUnanswered)),
    [](const auto& info) { return std::string(info.param.first); });

// Failures at 0, 1 and 2 minutes give three in a row and no notice. The fourth, at 10 minutes,
// tells the host connection error. Failures at 15 and 75 minutes do not repeat it, and only a
// success resets the telling.
TEST_F(LocationReportTest, LastingFailureIsToldOnceUntilAReportSucceeds) {
  logIn();
  server.setOverride(kDiscover, Override::withStatus(500, "{}"));
  auto failAfter = [this](std::chrono::minutes pause) {
    clock += pause;
    reportAndSettle();
  };
  // A burst of failures within a few minutes is not yet a lasting one.
  failAfter(std::chrono::minutes(0));
  failAfter(std::chrono::minutes(1));
  failAfter(std::chrono::minutes(1));
  EXPECT_EQ(connection->failedReportsInARow(), 3u);
  EXPECT_TRUE(delegate.notices.empty());

  failAfter(std::chrono::minutes(8));
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
  EXPECT_EQ(delegate.notices[0].body,
            "Please try entering correct host URL or check your network connection.");
  failAfter(std::chrono::minutes(5));
  failAfter(std::chrono::minutes(60));
  EXPECT_EQ(delegate.count("Host connection error"), 1u);

  server.clearOverrides();
  failAfter(std::chrono::minutes(5));
  EXPECT_EQ(delegate.count("Location found"), 1u);

  // After a success the next lasting failure is told again: three steady updates 5 minutes apart.
  netData.setBssid("00:00:5e:00:53:a2");
  // After the success, failures at 5-minute steps span 10 minutes by the third one, which tells
  // the error a second time.
  server.setOverride(kDiscover, Override::withStatus(500, "{}"));
  failAfter(std::chrono::minutes(5));
  failAfter(std::chrono::minutes(5));
  EXPECT_EQ(delegate.count("Host connection error"), 1u);
  failAfter(std::chrono::minutes(5));
  EXPECT_EQ(delegate.count("Host connection error"), 2u);
  EXPECT_EQ(delegate.count("Location not found"), 0u);
  EXPECT_TRUE(opened.empty());
}

// A token that looks expired as it arrives (here the server issues tokens without lifetime) does
// not drop the report after its renewal: the report goes out with it, and the server judges it.
// A refusal is a failed report, told once when it lasts, as other failing reports are.
TEST_F(LocationReportTest, ATokenThatLooksExpiredOnArrivalIsSentAndItsRefusalIsToldOnce) {
  // A zero lifetime makes each issued token look expired as it arrives. The report therefore
  // starts with a refresh whose new token also looks expired, and it is sent anyway.
  server.setTokenLifetime(std::chrono::seconds(0));
  logIn();
  ASSERT_TRUE(jwt.isExpired());
  // A server that takes it.
  server.setOverride(kDiscover,
                     Override::withStatus(200, R"({"name":"Reference HQ","addressEntityName":"HQ",)"
                                               R"("address":{"normalizedAddress":"1 MAIN ST"}})"));
  {
    test::LogCapture log;
    reportAndSettle();
    EXPECT_EQ(logged(log, "WARNING", "Token looks expired right after its renewal"), 1u)
        << log.all();
  }
  EXPECT_EQ(count(kRefresh), 1u);
  ASSERT_EQ(count(kDiscover), 1u);
  EXPECT_EQ(server.requestsTo(kDiscover)[0].header("authorization"),
            "Bearer " + server.lastAccessToken());
  EXPECT_EQ(delegate.count("Location found"), 1u);

  // A server that refuses it: three failed reports over ten minutes are told, once.
  server.clearOverrides();
  netData.setBssid("00:00:5e:00:53:a2");
  // The clock reaches 0, 5, 10, 15 and 75 minutes, giving five refused reports in a row; the
  // notice comes once, even with two more failures after it.
  for (const auto pause : {0, 5, 5, 5, 60}) {
    clock += std::chrono::minutes(pause);
    reportAndSettle();
  }
  EXPECT_EQ(count(kDiscover), 6u);
  EXPECT_EQ(connection->failedReportsInARow(), 5u);
  EXPECT_EQ(delegate.count("Host connection error"), 1u);
}

// A second trigger for the snapshot under way starts nothing, while a different snapshot starts
// its own request alongside.
TEST_F(LocationReportTest, SnapshotWhoseRequestIsUnderWayIsNotSentTwice) {
  logIn();
  server.setOverride(kDiscover, Override::late(std::chrono::milliseconds(300)));
  connection->sendNetDiscoRequest();
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 1u);

  // A different snapshot is not held up by the one under way.
  netData.setBssid("00:00:5e:00:53:a2");
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 2u);
  ASSERT_TRUE(waitFor([this] { return connection->requestsUnderWay() == 0; }));
  EXPECT_EQ(count(kDiscover), 2u);

  // The newest snapshot is the one recorded, whichever answer came last.
  connection->sendNetDiscoRequest();
  EXPECT_EQ(connection->requestsUnderWay(), 0u);
}

// An empty ERL shows Location not found. After one token exchange, it opens the portal login path
// with the lowercased device id, the exchange token the server issued and versionUpdate=false.
TEST_F(LocationReportTest, AnswerWithoutLocationOpensThePageWithAnExchangeToken) {
  logIn();
  server.setErl("{}");
  reportAndSettle();
  EXPECT_EQ(delegate.count("Location not found"), 1u);
  ASSERT_TRUE(waitFor([this] { return !opened.empty(); }));
  EXPECT_EQ(opened[0].toString().toStdString(),
            "https://portal.example.test/login/" + Uuid::parse(kDeviceId)->lowercasedString() +
                "?exToken=" + server.lastExchangeToken() + "&versionUpdate=false");
  ASSERT_EQ(count("GET /auth-service/token/exchange"), 1u);
}

}  // namespace
}  // namespace kestro
