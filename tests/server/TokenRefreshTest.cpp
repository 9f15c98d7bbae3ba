/*
 * Drives a connection's token renewal against a reference server through a table of cases, each of
 * which spoils the stored token, the app state or the server's answers after an initial login.
 * Each case then checks which outcome the renewal reports, how many fallback logins it sent and
 * announced, which warning it logged, and whether the access token changed. Two further tests call
 * refreshJWTRequest directly: its completion runs once after a good refresh and never without a
 * token.
 */
#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::kLogin;
using test::kRefresh;
using test::logged;
using test::Override;
using test::ReportFixture;
using test::waitFor;

using Outcome = LocationConnection::RefreshOutcome;

// One row of the table: a name that also names the instantiated test, a setup run between the
// login and the renewal, and the results expected afterwards.
struct RefreshCase {
  const char* name;
  // Takes the fixture's server, app state and token by reference, so its changes are the ones the
  // renewal then meets.
  std::function<void(test::RefServer&, AppState&, JsonWebToken&)> arrange;
  Outcome outcome;      // `completed` of refreshJWTRequest(completed:) runs unless failed
  std::size_t logins;   // fallback logins sent
  const char* warning;  // nullptr: none expected
};

// Lets gtest print a failing case by its name instead of by its raw bytes.
void PrintTo(const RefreshCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenRefreshTest : public ReportFixture, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(TokenRefreshTest, RenewalEndsAsTheTableSays) {
  const RefreshCase& c = GetParam();
  // The token this login obtains is the baseline that a later check compares the server's last
  // issued token against.
  logIn();
  std::string loginToken = server.lastAccessToken();
  c.arrange(server, state, jwt);
  // Capture starts after the login and the setup, so only messages of the renewal itself are
  // counted.
  test::LogCapture log;
  std::vector<Outcome> outcomes;
  // Every reported outcome is collected, so a second report arriving before the checks makes the
  // comparison with a single expected outcome fail.
  connection->renewToken([&](Outcome outcome) { outcomes.push_back(outcome); });
  // Renewal answers asynchronously; ASSERT ends the test here when no outcome arrives in time,
  // instead of checking empty results.
  ASSERT_TRUE(waitFor([&] { return !outcomes.empty(); }));

  EXPECT_EQ(outcomes, std::vector<Outcome>{c.outcome});
  EXPECT_EQ(server.requestsTo(kLogin).size(), c.logins);
  // The fallback login is announced exactly when it is attempted.
  EXPECT_EQ(logged(log, "VERBOSE", "Attempting to login using API URL " + server.baseUrl()),
            c.logins)
      << log.all();
  // A row with a null warning checks no warning; one with a warning requires that message exactly
  // once.
  if (c.warning) {
    EXPECT_EQ(logged(log, "WARNING", c.warning), 1u) << log.all();
  }
  // Only these two outcomes issue a new token; for every other outcome the server's last token
  // must still be the login's.
  bool renewed = c.outcome == Outcome::refreshed || c.outcome == Outcome::loggedIn;
  EXPECT_EQ(server.lastAccessToken() != loginToken, renewed);
  if (renewed) {
    // The stored token must be the server's latest, whether the refresh or the fallback login
    // issued it.
    EXPECT_EQ(jwt.accessToken, server.lastAccessToken());
  }
  // No case may raise a user-facing notice through the delegate.
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(ReportFixture, CompletionRunsOnceAfterASuccessfulRefresh) {
  logIn();
  int completions = 0;
  // Calls refreshJWTRequest directly, without renewToken's fallback logic.
  connection->refreshJWTRequest([&] { ++completions; });
  ASSERT_TRUE(waitFor([&] { return completions > 0; }));
  EXPECT_EQ(jwt.accessToken, server.lastAccessToken());
  // Exactly one refresh request, so the single completion comes from that request and not from a
  // retry.
  EXPECT_EQ(server.requestsTo(kRefresh).size(), 1u);
  EXPECT_EQ(completions, 1);
}

TEST_F(ReportFixture, CompletionNeverRunsWithoutAToken) {
  logIn();
  jwt.accessToken.reset();
  int completions = 0;
  connection->refreshJWTRequest([&] { ++completions; });
  // Checked at once, with no wait: the completion has not run by the time the call returns.
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(server.requests().empty());
}

// Each test is named after its row, e.g.
// Outcomes/TokenRefreshTest.RenewalEndsAsTheTableSays/NoAccessToken.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TokenRefreshTest,
    ::testing::Values(
        RefreshCase{"NoAccessToken",
                    [](test::RefServer&, AppState&, JsonWebToken& j) { j.accessToken.reset(); },
                    Outcome::failed, 0, "JWT is missing"},
        RefreshCase{"NoRefreshTokenId",
                    [](test::RefServer&, AppState&, JsonWebToken& j) { j.refreshTokenId.reset(); },
                    Outcome::failed, 0, "Could not find refreshTokenId in JWT"},
        RefreshCase{"RefreshSucceeds", [](test::RefServer&, AppState&, JsonWebToken&) {},
                    Outcome::refreshed, 0, nullptr},
        RefreshCase{"RefreshFailsWithoutSecret",
                    [](test::RefServer& s, AppState& a, JsonWebToken&) {
                      // A refresh answering 500 leaves the renewal needing the secret, which is
                      // gone, so it fails with no login sent.
                      s.setOverride(kRefresh, Override::withStatus(500, "{}"));
                      a.secret.reset();
                    },
                    Outcome::failed, 0, nullptr},
        RefreshCase{"RefreshFailsWithoutDeviceId",
                    [](test::RefServer& s, AppState& a, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(500, "{}"));
                      a.deviceId.reset();
                    },
                    Outcome::failed, 0, nullptr},
        RefreshCase{"RefreshFailsWithoutApiUrl",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(500, "{}"));
                      // apiUrl lives in the shared TessilInfo instance, not in the fixture's
                      // state.
                      TessilInfo::shared().apiUrl.reset();
                    },
                    Outcome::failed, 0, nullptr},
        RefreshCase{"LoginAnswers200",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      // A 401 refresh falls back to one login, which the server answers normally.
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                    },
                    Outcome::loggedIn, 1, nullptr},
        RefreshCase{"LoginAnswers401WhileNotLoggedIn",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                      // With the login also answering 401, the renewal reports unauthorized.
                      s.setOverride(kLogin, Override::withStatus(401, "{}"));
                    },
                    Outcome::unauthorized, 1, "Unauthorized status received from login call 401"},
        RefreshCase{"RefreshAnswersAnEmptyToken",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      // A 200 refresh with an empty token counts as no token: the fallback login
                      // takes over and succeeds.
                      s.setOverride(kRefresh, Override::withStatus(200, R"({"accessToken":""})"));
                    },
                    Outcome::loggedIn, 1, "Token refresh answered without an access token"},
        RefreshCase{"LoginAnswersABlankToken",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                      // A token of spaces only counts as missing, so the fallback login fails.
                      s.setOverride(kLogin, Override::withStatus(200, R"({"accessToken":"  "})"));
                    },
                    Outcome::failed, 1, "Login call answered 200 without an access token"},
        RefreshCase{"RefreshAnswersATokenWithCrLf",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      // A token with CR LF cannot be an HTTP header value; it is refused and the
                      // fallback login takes over.
                      s.setOverride(kRefresh,
                                    Override::withStatus(
                                        200, R"({"accessToken":"kat.crlf\r\nX-Injected: yes"})"));
                    },
                    Outcome::loggedIn, 1,
                    "Token refresh answered with an access token that is no valid header value"},
        RefreshCase{"LoginAnswersATokenWithASpace",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                      s.setOverride(kLogin,
                                    Override::withStatus(200, R"({"accessToken":"kat.a b"})"));
                    },
                    Outcome::failed, 1,
                    "Login call answered 200 with an access token that is no valid header value"},
        RefreshCase{"LoginAnswersANonAsciiToken",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      // The JSON escape gives a non-ASCII character, which is refused like the
                      // space.
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                      s.setOverride(kLogin,
                                    Override::withStatus(200, R"({"accessToken":"kat.\u00e9"})"));
                    },
                    Outcome::failed, 1,
                    "Login call answered 200 with an access token that is no valid header value"},
        RefreshCase{"LoginAnswers500",
                    [](test::RefServer& s, AppState&, JsonWebToken&) {
                      s.setOverride(kRefresh, Override::withStatus(401, "{}"));
                      // A 500 login is neither success nor unauthorized, so the renewal fails with
                      // the unknown-status warning.
                      s.setOverride(kLogin, Override::withStatus(500, "{}"));
                    },
                    Outcome::failed, 1, "Unknown status received from login call 500"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro
