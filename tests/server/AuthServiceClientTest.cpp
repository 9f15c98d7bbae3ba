/*
 * Runs AuthServiceClient against the local server that ServerFixture provides, which records each
 * request and can have its answer replaced per route by an override. Each helper starts one call,
 * waits for its completion callback and returns a fallback when none arrives. Case tables pin down
 * how each status and body maps to the result, the daily-report hook, the notices and the log
 * lines. Other tests check the location-page address built from the shared configuration, and that
 * secrets and verification codes never appear in captured log output. TearDown undoes the
 * configuration URLs and the admin readiness hook, since those singletons outlive each test.
 */
#include "server/AuthServiceClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QUrl>

#include "ServerTestSupport.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "records/RegistrationRequestTO.h"
#include "server/AdminServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KeychainUtils.h"
#include "server/KnownSecrets.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixed device id; its lowercase text appears in the expected location-page paths below.
const Uuid kDeviceId = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// This body decodes into a full result, so the "created" and "server error" cases differ only in
// their status.
const std::string kDecodableAnswer =
    R"({"accessToken":"issued-elsewhere","claims":{"exp":4102444800000},)"
    R"("deviceUserTO":{"lastAccess":"2024-01-01T00:00:00.000Z"}})";

class AuthServiceClientTest : public test::ServerFixture {
protected:
  void SetUp() override {
    // The base SetUp runs first because it creates the server whose URL is read next.
    ServerFixture::SetUp();
    client.endpoint = server->baseUrl();
    client.dailyReportRequested = [this] { ++dailyReports; };
    // Logins in the other tests then see the admin client as not ready; the update-check test sets
    // this to true itself.
    AdminServiceClient::shared().readyForServer = [] { return false; };
  }
  // Settings a test makes on the shared singletons are undone here so that they cannot leak into
  // the next test.
  void TearDown() override {
    TessilInfo::shared().apiUrl.reset();
    TessilInfo::shared().kestroUiUrl.reset();
    AdminServiceClient::shared().readyForServer = nullptr;
    ServerFixture::TearDown();
  }

  DeviceLoginTO login() const {
    return DeviceLoginTO{kDeviceId, "device-secret", makePlatformInfo()};
  }

  // -2 marks a callback that never came within the wait, apart from the -1 that the client reports
  // when no response arrives.
  std::pair<int, AuthResultTO> loginAndWait() {
    std::optional<std::pair<int, AuthResultTO>> out;
    client.loginWithStatus(login(),
                           [&](int status, const AuthResultTO& r) { out.emplace(status, r); });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
    return out.value_or(std::make_pair(-2, AuthResultTO{}));
  }

  // "no answer" is a non-empty error, so a refresh that never completes cannot look like a
  // success.
  std::pair<AuthResultTO, std::string> refreshAndWait(const std::string& token, const Uuid& id) {
    std::optional<std::pair<AuthResultTO, std::string>> out;
    client.refreshJwtToken(token, id,
                           [&](const AuthResultTO& r, const std::string& e) { out.emplace(r, e); });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
    return out.value_or(std::make_pair(AuthResultTO{}, std::string("no answer")));
  }

  int verifyAndWait(const std::string& code, const std::string& email) {
    std::optional<int> out;
    client.verifyRegistration(code, email, [&](int status) { out = status; });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
    return out.value_or(-2);
  }

  std::pair<int, std::string> pageAndWait(const std::string& token) {
    std::optional<std::pair<int, std::string>> out;
    client.buildLocationPageUrl(
        token, kDeviceId, [&](int status, const std::string& url) { out.emplace(status, url); });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
    return out.value_or(std::make_pair(-2, std::string()));
  }

  // The portal sits under /portal on the test server, so expected addresses start with baseUrl +
  // "/portal".
  void useServerConfiguration() {
    TessilInfo::shared().apiUrl = server->baseUrl();
    TessilInfo::shared().kestroUiUrl = server->baseUrl() + "/portal";
  }

  AuthServiceClient client;
  // Counts the calls of the dailyReportRequested hook.
  int dailyReports = 0;
};

TEST_F(AuthServiceClientTest, LoginPostsTheDeviceAndHandsTheResult) {
  auto [status, result] = loginAndWait();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(result.accessToken, server->lastAccessToken());
  ASSERT_TRUE(result.refreshTokenInfo);
  EXPECT_EQ(result.refreshTokenInfo->at("id").description(), server->lastRefreshTokenId());

  auto seen = server->requestsTo("POST /auth-service/login/device");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/auth-service/login/device");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Login sends no bearer header; the device proves itself with the secret in the body.
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  // The body must equal the record's JSON exactly; the substring checks then pin down single
  // fields.
  EXPECT_EQ(seen[0].body, toJson(login()));
  EXPECT_THAT(seen[0].body, HasSubstr(R"("deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301")"));
  EXPECT_THAT(seen[0].body, HasSubstr(R"("secret":"device-secret")"));
  EXPECT_THAT(seen[0].body, HasSubstr(R"("os":"LINUX")"));
}

TEST_F(AuthServiceClientTest, DailyReportAtMostOncePerDay) {
  loginAndWait();
  EXPECT_EQ(dailyReports, 1);
  // After a report, currentDate holds the next due time, about one day ahead; the 10 s margin
  // absorbs the test's own run time.
  auto next = client.currentDate - std::chrono::system_clock::now();
  EXPECT_GT(next, 86390s);
  EXPECT_LE(next, 86400s);
  loginAndWait();
  EXPECT_EQ(dailyReports, 1);
  // Moving the due time just into the past lets the next login ask for a report again.
  client.currentDate = std::chrono::system_clock::now() - 1s;
  loginAndWait();
  EXPECT_EQ(dailyReports, 2);
}

TEST_F(AuthServiceClientTest, LoginStatusHandling) {
  struct Case {
    const char* name;
    std::optional<Override> answer;
    int status;
    bool result;        // a decoded result reaches the caller
    bool token = true;  // with an access token, which asks for the daily report
  };
  // Empty, blank or header-unsafe tokens still count as decoded, but they are treated as no token,
  // so no report is asked for. Status 201 is accepted, while status 500 and bodies that do not
  // decode give no result.
  const Case cases[] = {
      {"ok", std::nullopt, 200, true},
      {"empty token", Override::withStatus(200, R"({"accessToken":""})"), 200, true, false},
      {"blank token", Override::withStatus(200, R"({"accessToken":" \t"})"), 200, true, false},
      // A token that is no valid header value is none.
      {"CR LF in the token",
       Override::withStatus(200, R"({"accessToken":"kat.crlf\r\nX-Injected: yes"})"), 200, true,
       false},
      {"NUL in the token", Override::withStatus(200, R"({"accessToken":"kat.\u0000"})"), 200, true,
       false},
      {"space in the token", Override::withStatus(200, R"({"accessToken":"kat.a b"})"), 200, true,
       false},
      {"non-ASCII token", Override::withStatus(200, R"({"accessToken":"kat.\u00e9"})"), 200, true,
       false},
      {"created", Override::withStatus(201, kDecodableAnswer), 201, true},
      {"malformed", Override::malformed(200), 200, false},
      {"empty", Override::empty(200), 200, false},
      {"wrong kind", Override::withStatus(200, R"({"accessToken":5})"), 200, false},
      {"unauthorized", Override::withStatus(401, R"({"error":"x"})"), 401, false},
      {"server error", Override::withStatus(500, kDecodableAnswer), 500, false},
  };
  for (const auto& c : cases) {
    server->clearOverrides();
    if (c.answer) server->setOverride("POST /auth-service/login/device", *c.answer);
    // Each case starts with the report due, so only the answer decides whether the count becomes
    // 1.
    client.currentDate = std::chrono::system_clock::now() - 1s;
    dailyReports = 0;
    auto [status, result] = loginAndWait();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(result.accessToken.has_value(), c.result) << c.name;
    // Only a success with a token asks for the daily report.
    EXPECT_EQ(dailyReports, c.result && c.token ? 1 : 0) << c.name;
  }
}

TEST_F(AuthServiceClientTest, LoginWithoutResponseHandsMinusOne) {
  // Nothing normally listens on port 1 of the loopback address, so the connection fails and the
  // client reports -1.
  client.endpoint = "https://127.0.0.1:1";
  auto [status, result] = loginAndWait();
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(result.accessToken);

  client.endpoint = server->baseUrl();
  // A 300 ms default timeout against a 5 s delay makes the late answer fail as -1 as well, with no
  // daily report.
  HttpTransport::setDefaultTimeout(300ms);
  server->setOverride("POST /auth-service/login/device", Override::late(5s));
  auto [lateStatus, lateResult] = loginAndWait();
  EXPECT_EQ(lateStatus, -1);
  EXPECT_FALSE(lateResult.accessToken);
  EXPECT_EQ(dailyReports, 0);
}

// The completion callback stores the token in the shared JsonWebToken. Only after that does the
// update-check request go out, carrying that token as a bearer header.
TEST_F(AuthServiceClientTest, SuccessfulLoginRunsTheUpdateCheckAfterTheCaller) {
  AdminServiceClient& admin = AdminServiceClient::shared();
  admin.endpoint = server->baseUrl();
  admin.readyForServer = [] { return true; };
  // Setting the admin due time one second in the past makes the update check due right away.
  admin.currentTime = std::chrono::system_clock::now() - 1s;
  std::optional<int> status;
  client.loginWithStatus(login(), [&](int s, const AuthResultTO& r) {
    status = s;
    JsonWebToken::shared().update(r);  // as the callers do on 200
  });
  ASSERT_TRUE(test::waitFor([&] { return status.has_value(); }));
  ASSERT_TRUE(test::waitForRequests(*server, "GET /admin-service/client/downloads", 1));
  auto seen = server->requestsTo("GET /admin-service/client/downloads");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + server->lastAccessToken());
  // The test ends only once the delegate has recorded a menu state after the check.
  ASSERT_TRUE(test::waitFor([&] { return !delegate.menuStates.empty(); }));
}

TEST_F(AuthServiceClientTest, RefreshSendsTheIdAsAJsonString) {
  loginAndWait();
  const std::string token = server->lastAccessToken();
  const Uuid id = *Uuid::parse(server->lastRefreshTokenId());
  auto [result, error] = refreshAndWait(token, id);
  EXPECT_EQ(error, "");
  EXPECT_EQ(result.accessToken, server->lastAccessToken());
  EXPECT_NE(result.accessToken, token);

  auto seen = server->requestsTo("POST /auth-service/token/refresh");
  ASSERT_EQ(seen.size(), 1u);
  // The body is the lowercase id quoted as a JSON string: 36 characters plus 2 quotes make 38.
  EXPECT_EQ(seen[0].body, "\"" + id.lowercasedString() + "\"");
  EXPECT_EQ(seen[0].body.size(), 38u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(AuthServiceClientTest, RefreshFailuresCarryADescription) {
  struct Case {
    const char* name;
    std::optional<Override> answer;
  };
  const Case cases[] = {
      {"unknown id", std::nullopt},  // the server answers 401
      {"server error", Override::withStatus(500, kDecodableAnswer)},
      {"malformed", Override::malformed(200)},
      {"empty", Override::empty(200)},
      {"late", Override::late(5s)},
  };
  // 300 ms is shorter than the 5 s delay of the "late" case, so that case fails through the
  // timeout.
  client.refreshTimeout = 300ms;
  for (const auto& c : cases) {
    server->clearOverrides();
    if (c.answer) server->setOverride("POST /auth-service/token/refresh", *c.answer);
    auto [result, error] = refreshAndWait("not-a-token", kDeviceId);
    // The error is trimmed so that an error made only of whitespace does not count as a
    // description.
    EXPECT_FALSE(QString::fromStdString(error).trimmed().isEmpty()) << c.name;
    EXPECT_FALSE(result.accessToken) << c.name;
  }
}

TEST_F(AuthServiceClientTest, RegistrationTellsTheUser) {
  RegistrationRequestTO request{kDeviceId, "user@example.com", makePlatformInfo(), std::nullopt};
  client.registerDevice(request);
  ASSERT_TRUE(test::waitFor([&] { return !delegate.notices.empty(); }));
  EXPECT_EQ(delegate.notices[0].title, "Registration success");
  EXPECT_EQ(delegate.notices[0].body, "Successful registration.");
  EXPECT_FALSE(delegate.notices[0].subtitle);
  EXPECT_FALSE(delegate.notices[0].action);
  auto seen = server->requestsTo("POST /auth-service/registration/v2");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, toJson(request));
  // The registration body must carry no secret field at all.
  EXPECT_THAT(seen[0].body, ::testing::Not(HasSubstr("secret")));
  // A successful registration leaves a verification code on the server for that address.
  EXPECT_FALSE(server->verificationCodeFor("user@example.com").empty());
}

TEST_F(AuthServiceClientTest, RegistrationFailures) {
  const std::pair<const char*, Override> cases[] = {
      {"server error", Override::withStatus(500, "{}")},
      {"empty 200", Override::empty(200)},
      {"empty 204", Override::empty(204)},
      // The plain reader wants dates as numbers.
      {"text date",
       Override::withStatus(200, R"({"deviceUserTO":{"lastAccess":"2024-01-01T00:00:00.000Z"}})")},
      {"malformed", Override::malformed(200)},
  };
  // Each failing answer must give the same failure notice, including the empty 200 and 204
  // answers.
  RegistrationRequestTO request{kDeviceId, "user@example.com", std::nullopt, std::nullopt};
  for (const auto& [name, answer] : cases) {
    server->setOverride("POST /auth-service/registration/v2", answer);
    delegate.notices.clear();
    client.registerDevice(request);
    ASSERT_TRUE(test::waitFor([&] { return !delegate.notices.empty(); })) << name;
    EXPECT_EQ(delegate.notices[0].title, "Registration failure") << name;
    EXPECT_EQ(delegate.notices[0].body, "Please try again or talk to your System Admin.");
  }
}

TEST_F(AuthServiceClientTest, VerificationWithTheMailedCode) {
  // The '+' and '@' in the address must be percent-encoded in the query, giving
  // a%2Bb%40example.com, so that '+' is not read as a space.
  const std::string email = "a+b@example.com";
  client.registerDevice({kDeviceId, email, std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitFor([&] { return !delegate.notices.empty(); }));
  const std::string code = server->verificationCodeFor(email);
  ASSERT_FALSE(code.empty());
  delegate.notices.clear();

  EXPECT_EQ(verifyAndWait(code, email), 200);
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Verification success");
  EXPECT_EQ(delegate.notices[0].body, "Your device was successfully activated.");
  auto seen = server->requestsTo("GET /auth-service/registration/verify");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/auth-service/registration/verify/" + code);
  EXPECT_EQ(seen[0].query, "email=a%2Bb%40example.com");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(AuthServiceClientTest, VerificationCodeStaysOnePathSegment) {
  // '/', '?', '#' and '=' in the code are percent-encoded, so the code stays one path segment and
  // cannot add a query or a fragment.
  verifyAndWait("12/../34?x=1#y", "user@example.com");
  auto seen = server->requestsTo("GET /auth-service/registration/verify");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/auth-service/registration/verify/12%2F..%2F34%3Fx%3D1%23y");
  EXPECT_EQ(seen[0].query, "email=user%40example.com");
}

TEST_F(AuthServiceClientTest, VerificationStatusHandling) {
  struct Case {
    const char* name;
    std::optional<Override> answer;
    int status;
    const char* notice;
  };
  // Success depends on both status and body: an empty 204 and a 200 with text succeed, while an
  // empty 200, the test server's 404 for an unknown code and a 500 fail.
  const Case cases[] = {
      {"wrong code", std::nullopt, 404, "Verification failure"},
      {"empty 200", Override::empty(200), 200, "Verification failure"},
      {"empty 204", Override::empty(204), 204, "Verification success"},
      {"text 200", Override::withStatus(200, "ok"), 200, "Verification success"},
      {"server error", Override::withStatus(500, "x"), 500, "Verification failure"},
  };
  for (const auto& c : cases) {
    server->clearOverrides();
    if (c.answer) server->setOverride("GET /auth-service/registration/verify", *c.answer);
    delegate.notices.clear();
    EXPECT_EQ(verifyAndWait("000000", "user@example.com"), c.status) << c.name;
    ASSERT_EQ(delegate.notices.size(), 1u) << c.name;
    EXPECT_EQ(delegate.notices[0].title, c.notice) << c.name;
  }
  // An unreachable endpoint gives -1 and still exactly one failure notice.
  client.endpoint = "https://127.0.0.1:1";
  delegate.notices.clear();
  EXPECT_EQ(verifyAndWait("000000", "user@example.com"), -1);
  EXPECT_EQ(delegate.notices.at(0).title, "Verification failure");
}

TEST_F(AuthServiceClientTest, LocationPageCarriesAFreshExchangeToken) {
  useServerConfiguration();
  loginAndWait();
  const std::string token = server->lastAccessToken();
  auto [status, url] = pageAndWait(token);
  EXPECT_EQ(status, 200);
  // The address is the portal, then /login/ and the lowercase device id, then the exchange token
  // and versionUpdate=false.
  EXPECT_EQ(url, server->baseUrl() + "/portal/login/3f2504e0-4f89-11d3-9a0c-0305e82c3301" +
                     "?exToken=" + server->lastExchangeToken() + "&versionUpdate=false");
  auto seen = server->requestsTo("GET /auth-service/token/exchange");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The exchange request is a GET with an empty body, authorized by the access token.
  EXPECT_EQ(seen[0].body, "");
  // Any later server text that echoes it is masked.
  EXPECT_EQ(KnownSecrets::shared().masked(server->lastExchangeToken()), "<masked>");
}

TEST_F(AuthServiceClientTest, FailedExchangeStillGivesTheAddress) {
  useServerConfiguration();
  auto [status, url] = pageAndWait("not-a-token");
  // The exchange answers 401, yet the address is still built, with an empty exToken.
  EXPECT_EQ(status, 401);
  EXPECT_EQ(url,
            server->baseUrl() +
                "/portal/login/3f2504e0-4f89-11d3-9a0c-0305e82c3301?exToken=&versionUpdate=false");
}

TEST_F(AuthServiceClientTest, ExchangeTokenIsEscapedAsAQueryValue) {
  useServerConfiguration();
  // The token holds '&', '=', '#', a space and a newline. Escaping all of them keeps it from
  // adding a second versionUpdate parameter or cutting the address short.
  server->setOverride("GET /auth-service/token/exchange",
                      Override::withStatus(200, "a&versionUpdate=true#x y\n"));
  auto [status, url] = pageAndWait("t");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(
      url, ::testing::EndsWith("?exToken=a%26versionUpdate%3Dtrue%23x%20y%0A&versionUpdate=false"));
}

TEST_F(AuthServiceClientTest, InvalidConfigurationGivesNoAddressAndNoRequest) {
  TessilInfo::shared().apiUrl = server->baseUrl();
  TessilInfo::shared().kestroUiUrl = "  ";
  std::optional<std::pair<int, std::string>> out;
  client.buildLocationPageUrl(
      "t", kDeviceId, [&](int status, const std::string& url) { out.emplace(status, url); });
  // A blank portal URL fails synchronously, so the callback has already run when the call returns.
  ASSERT_TRUE(out.has_value());  // at once, before returning
  EXPECT_EQ(out->first, -1);
  EXPECT_EQ(out->second, "");
  // A predicate that is always false turns waitFor into a 100 ms pause with events running, giving
  // any stray request time to arrive.
  test::waitFor([] { return false; }, 100ms);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AuthServiceClientTest, AddressUsesThePortalKnownWhenTheAnswerArrives) {
  useServerConfiguration();
  server->setOverride("GET /auth-service/token/exchange", Override::late(300ms));
  std::optional<std::pair<int, std::string>> out;
  client.buildLocationPageUrl(
      "t", kDeviceId, [&](int status, const std::string& url) { out.emplace(status, url); });
  // The portal changes after the call starts but before the 300 ms late answer, so the address
  // shows the portal is read when the answer arrives.
  TessilInfo::shared().kestroUiUrl = "https://portal.example.com";
  ASSERT_TRUE(test::waitFor([&] { return out.has_value(); }));
  EXPECT_THAT(out->second, ::testing::StartsWith("https://portal.example.com/login/"));
}

TEST_F(AuthServiceClientTest, SecretsNeverReachTheLog) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  useServerConfiguration();

  // Drives login, refresh, exchange, verification and a failing refresh, so every kind of secret
  // passes through the client once.
  loginAndWait();
  const std::string token = server->lastAccessToken();
  const std::string refreshId = server->lastRefreshTokenId();
  refreshAndWait(token, *Uuid::parse(refreshId));
  const std::string newToken = server->lastAccessToken();
  pageAndWait(newToken);
  const std::string exchange = server->lastExchangeToken();
  verifyAndWait("918273", "user@example.com");
  server->setOverride("POST /auth-service/token/refresh", Override::withStatus(401, "{}"));
  refreshAndWait(newToken, kDeviceId);
  // Flushing brings every pending line into the capture; disabling the logger then stops later
  // output from mixing in.
  logger.flush();
  logger.setEnabled(false);

  const std::string log = capture.all();
  EXPECT_THAT(log, HasSubstr("loginWithStatus(deviceLoginTO:completed:) - line "));
  EXPECT_THAT(log, HasSubstr("Sending login request"));
  EXPECT_THAT(log, HasSubstr("Sending refresh JWT token request"));
  EXPECT_THAT(log, HasSubstr("Sending exchange token request"));
  EXPECT_THAT(log, HasSubstr("Error accessing " + server->baseUrl() +
                             "/auth-service/token/refresh. Status: Optional(401)"));
  EXPECT_THAT(log, HasSubstr("[Status Code]: 200"));
  // Each secret is checked to be non-empty first, because an empty string is a substring of any
  // log and the Not check would then always fail.
  for (const std::string& secret : {std::string("device-secret"), token, refreshId, newToken,
                                    exchange, std::string("918273")}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(AuthServiceClientTest, FailureLinesAsLogged) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  useServerConfiguration();
  const std::string base = server->baseUrl();
  const std::string nobody = "https://127.0.0.1:1";

  server->setOverride("POST /auth-service/login/device", Override::withStatus(401, "{}"));
  loginAndWait();
  server->setOverride("POST /auth-service/registration/v2", Override::withStatus(500, "{}"));
  client.registerDevice({kDeviceId, "user@example.com", std::nullopt, std::nullopt});
  ASSERT_TRUE(test::waitFor([&] { return !delegate.notices.empty(); }));
  pageAndWait("not-a-token");
  // The body is labelled gzip but is not gzip, so the login line must carry the decoder's reason.
  server->setOverride("POST /auth-service/login/device", Override::encoded("gzip", "{}", 503));
  loginAndWait();
  client.endpoint = nobody;
  loginAndWait();
  verifyAndWait("000000", "user@example.com");
  TessilInfo::shared().kestroUiUrl = "";  // a file without the portal key
  pageAndWait("t");
  logger.flush();
  logger.setEnabled(false);

  // The login writes the bare status, the other calls the optional form.
  const std::string log = capture.all();
  // Each line pairs the call's label with its exact message. The verification path shows the code
  // as <masked>, and "nil" stands for a call that got no response.
  const std::pair<std::string, std::string> lines[] = {
      {"loginWithStatus(deviceLoginTO:completed:)",
       "Error accessing " + base + "/auth-service/login/device. Status: 401"},
      {"loginWithStatus(deviceLoginTO:completed:)",
       "Error accessing " + nobody + "/auth-service/login/device. Status: -1"},
      // A refused answer says why.
      {"loginWithStatus(deviceLoginTO:completed:)",
       "Error accessing " + base +
           "/auth-service/login/device. Status: 503, answer not decodable as gzip: incorrect "
           "header check; transfer stopped"},
      {"register(registrationRequestTO:)",
       "Error accessing " + base + "/auth-service/registration/v2. Status: Optional(500)"},
      {"getExchangeToken(accessToken:completed:)",
       "Error accessing " + base + "/auth-service/token/exchange. Status: Optional(401)"},
      {"verifyRegistration(verificationKey:userEmail:completed:)",
       "Error accessing " + nobody + "/auth-service/registration/verify/<masked>. Status: nil"},
      {"buildLocationPageUrl(accessToken:deviceId:completed:)",
       "Could not determine tessil.kestro.ui.url from tessil.info"},
  };
  for (const auto& [label, message] : lines) {
    EXPECT_TRUE(capture.hasLine("AuthServiceClient", label, message)) << label << ": " << message;
  }
  EXPECT_THAT(log, HasSubstr(": Error: "));
}

TEST_F(AuthServiceClientTest, RefusedRequestKeepsTheVerificationCodeOutOfTheLog) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  // A server configuration without the API key leaves the endpoint empty: no URL, no request.
  client.endpoint = "";
  // The second code mixes '/', non-ASCII bytes, a space, '=', '?' and '#', so both its raw and its
  // percent-encoded form are checked.
  const std::string codes[] = {"918273", "91/\xC3\xA9 8=2?7#3"};
  for (const std::string& code : codes) {
    EXPECT_EQ(verifyAndWait(code, "user@example.com"), -1);
  }
  logger.flush();
  logger.setEnabled(false);
  const std::string log = capture.all();
  EXPECT_THAT(log, HasSubstr("Request not sent: "));
  EXPECT_THAT(log, HasSubstr(": Error: "));
  for (const std::string& code : codes) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(code))) << code;
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(code)).toStdString();
    EXPECT_THAT(log, ::testing::Not(HasSubstr(encoded))) << encoded;
  }
  // "91/" is the start of the second code, up to its first slash, which catches a partial leak
  // that the full-string checks would miss.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("91/")));
}

TEST_F(AuthServiceClientTest, CutOffAnswerKeepsItsTokenOutOfTheLog) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  // The answer stops inside the token string, so decoding fails and the error line must not echo
  // the part that did arrive.
  const std::string cutOff = R"({"accessToken":"eyJ-cut-off-token)";
  server->setOverride("POST /auth-service/login/device", Override::withStatus(200, cutOff));
  server->setOverride("POST /auth-service/token/refresh", Override::withStatus(200, cutOff));
  EXPECT_EQ(loginAndWait().first, 200);
  EXPECT_FALSE(refreshAndWait("not-a-token", kDeviceId).second.empty());
  logger.flush();
  logger.setEnabled(false);
  const std::string log = capture.all();
  EXPECT_THAT(log, HasSubstr(": Error: cannot decode the answer: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("cut-off-token")));
}

TEST_F(AuthServiceClientTest, DeeplyNestedAnswerFailsTheCallWithAClearLine) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  // 30,000 nested brackets go deeper than kMaxJsonDepth, so decoding stops. Login still reports
  // 200 but gives no token, and refresh returns an error.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  server->setOverride("POST /auth-service/login/device", Override::withStatus(200, deep));
  server->setOverride("POST /auth-service/token/refresh", Override::withStatus(200, deep));
  const auto [status, result] = loginAndWait();
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(result.accessToken);
  EXPECT_FALSE(refreshAndWait("not-a-token", kDeviceId).second.empty());
  logger.flush();
  logger.setEnabled(false);
  const std::string failure =
      "Error: cannot decode the answer: The given data was not valid JSON: nested deeper than " +
      std::to_string(kMaxJsonDepth) + " levels";
  EXPECT_TRUE(
      capture.hasLine("AuthServiceClient", "loginWithStatus(deviceLoginTO:completed:)", failure));
  EXPECT_TRUE(capture.hasLine("AuthServiceClient",
                              "refreshJwtToken(accessToken:refreshTokenId:completed:)", failure));
}

// Inside the callback, the log is flushed and copied, which shows that "Error accessing" is
// written only after the caller has the error. The same error text is logged afterwards as an ":
// Error: " line.
TEST_F(AuthServiceClientTest, RefreshHandsItsFailureOverBeforeLoggingIt) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  std::optional<std::string> loggedBeforeCompletion;
  std::optional<std::string> error;
  client.refreshJwtToken("not-a-token", kDeviceId, [&](const AuthResultTO&, const std::string& e) {
    logger.flush();
    loggedBeforeCompletion = capture.all();
    error = e;
  });
  ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
  logger.flush();
  logger.setEnabled(false);
  EXPECT_FALSE(error->empty());
  EXPECT_THAT(*loggedBeforeCompletion, ::testing::Not(HasSubstr("Error accessing")));
  EXPECT_THAT(capture.all(), HasSubstr("Error accessing " + server->baseUrl() +
                                       "/auth-service/token/refresh. Status: Optional(401)\n"));
  EXPECT_THAT(capture.all(), HasSubstr(": Error: " + *error + "\n"));
}

}  // namespace
}  // namespace kestro
