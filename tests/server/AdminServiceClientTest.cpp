/*
 * Tests the client that checks the admin service's download list for a later build of itself. The
 * fixture starts a reference server, signs in so the shared token holds a real access token, and
 * points the client at the server; `check()` then calls `update()` and waits for the request and
 * for its visible effect. Each test asserts on what the delegate records (menu states and
 * notices), on `updateURL`, and on `currentTime`, the moment the next check is due. The tests
 * cover which answers offer a download and which refuse one, the spacing of checks, token renewal
 * before a check, and the log lines.
 */
#include "server/AdminServiceClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ServerTestSupport.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"
#include "records/AuthResultTO.h"
#include "records/ClientDownloadTO.h"
#include "server/AppState.h"
#include "server/JsonWebToken.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Parts made only of digits compare by value, even past 64 bits (the 23-digit pair) and with
// leading zeros ("007" equals "7"). Any other part compares as text, so "1.10" comes before "1.2".
TEST(IsLaterBuildTest, NumbersAsNumbersElseAsText) {
  struct Case {
    std::string running;
    std::string server;
    bool later;
  };
  const Case cases[] = {
      {"345", "346", true},
      {"346", "346", false},
      {"9", "10", true},  // as text "10" would sort first
      {"10", "9", false},
      {"007", "7", false},
      {"99999999999999999999999", "100000000000000000000000", true},
      {"", "1", true},  // an empty part sorts first
      {"1", "", false},
      {"", "", false},
      {"1a", "1b", true},
      {"1.10", "1.2", true},  // not numbers: compared as texts
      {"b", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLaterBuild(c.running, c.server), c.later) << c.running << " vs " << c.server;
  }
}

// Puts `third` at index 2 of a `count`-entry array and fills every other slot with an entry named
// "other". With `count` 2, or with `third` empty, no entry carries a build number; the "short
// list" case relies on this.
std::string downloads(std::vector<nlohmann::ordered_json> third, std::size_t count = 3) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(i == 2 && !third.empty() ? third[0]
                                            : nlohmann::ordered_json{{"clientName", "other"}});
  }
  return list.dump();
}

class AdminServiceClientTest : public test::ServerFixture {
protected:
  // `noticeDelay` holds back the offer notice, so a test can see the menu change before the
  // notice. `signIn()` comes last so the endpoint and the readiness check are set before the token
  // exists.
  void SetUp() override {
    ServerFixture::SetUp();
    client.endpoint = server->baseUrl();
    client.readyForServer = [this] { return ready; };
    client.noticeDelay = 200ms;
    signIn();
  }

  // Fills the token holder with a token of the reference server.
  void signIn() {
    ApiRequest login;
    login.method = "POST";
    login.urlText = server->baseUrl() + "/auth-service/login/device";
    login.body = R"({"deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","secret":"s"})";
    bool done = false;
    // The decoded login answer replaces the shared token, which is what later checks send as their
    // Bearer header.
    ApiClient::send(login, [&](const ApiResponse& r) {
      JsonWebToken::shared().update(*decode<AuthResultTO>(r.body, JsonReader::server).value);
      done = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return done; }));
    // Leaves the login out of the request counts that the tests compare.
    server->clearRequests();
  }

  // Runs the check and waits for its request to be handled.
  void check() {
    // Counts taken before the call let `check()` wait for exactly one new request, then up to 2 s
    // for a menu state or a moved due time. Failure cases that change neither use up the full 2 s.
    const std::size_t before = server->requestsTo(kEndpoint).size();
    const std::size_t menusBefore = delegate.menuStates.size();
    const auto timeBefore = client.currentTime;
    client.update();
    if (test::waitForRequests(*server, kEndpoint, before + 1, 5s)) {
      test::waitFor(
          [&] {
            return delegate.menuStates.size() > menusBefore || client.currentTime != timeBefore;
          },
          2s);
    }
  }

  // A handled check sets the next check twelve hours (43200 s) ahead of the moment it ran. The 10
  // s window allows for time spent since then: set at T+43200 and read 0.3 s later gives 43199.7
  // s, which is inside the window.
  bool movedTwelveHours() const {
    auto ahead = client.currentTime - Clock::now();
    return ahead > 43190s && ahead <= 43200s;
  }

  static constexpr const char* kEndpoint = "GET /admin-service/client/downloads";
  // The second argument is the running build compared against `clientBuildNumber`, as the
  // "Comparing build 1.0.0-345 against …" log line shows.
  AdminServiceClient client{"1.0.0", "1.0.0-345"};
  bool ready = true;
};

TEST_F(AdminServiceClientTest, LaterBuildOffersTheDownload) {
  const std::string link = "https://downloads.example.com/kestro-1.0.1.deb";
  // Build 1.0.1-346 is later than the running 1.0.0-345, so the link is offered: menu state 4 and
  // `updateURL` set to the link.
  server->setClientDownloads(downloads(
      {{{"clientBuildNumber", "1.0.1-346"}, {"clientVersion", "1.0.1"}, {"downloadLink", link}}}));
  check();
  EXPECT_EQ(delegate.menuStates, std::vector<int>{4});
  EXPECT_EQ(client.updateURL, link);
  EXPECT_TRUE(movedTwelveHours());
  EXPECT_TRUE(delegate.notices.empty());  // the notice comes later
  ASSERT_TRUE(test::waitFor([&] { return !delegate.notices.empty(); }));
  EXPECT_EQ(delegate.notices[0].title, "Download update - Version: 1.0.1");
  EXPECT_EQ(delegate.notices[0].body, "Click here to download the latest version.");
  EXPECT_FALSE(delegate.notices[0].subtitle);
  EXPECT_TRUE(delegate.notices[0].action);

  auto seen = server->requestsTo(kEndpoint);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + *JsonWebToken::shared().accessToken);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(AdminServiceClientTest, OutcomesOfTheComparison) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // downloads list; absent: the override below
    std::optional<Override> override_;
    std::vector<int> menus;
    std::string updateURL;
    bool moved;
  };
  const std::string link = "https://downloads.example.com/k.deb";
  // A later build with a blank, file or http link, or a short or empty list, or a failed call
  // still moves the due time but offers nothing. Only an entry without a build number leaves the
  // due time where it was. A same or earlier build records menu state 3, and "2.0-3450" is later
  // because 3450 > 345 as numbers.
  const Case cases[] = {
      {"same build",
       downloads({{{"clientBuildNumber", "1.0.0-345"}, {"downloadLink", link}}}),
       {},
       {3},
       "",
       true},
      {"more digits",
       downloads({{{"clientBuildNumber", "2.0-3450"}, {"downloadLink", link}}}),
       {},
       {4},
       link,
       true},
      {"earlier build",
       downloads({{{"clientBuildNumber", "0.9-300"}, {"downloadLink", link}}}),
       {},
       {3},
       "",
       true},
      {"blank link",
       downloads({{{"clientBuildNumber", "9-999"}, {"downloadLink", " \n"}}}),
       {},
       {},
       "",
       true},
      {"file link is not kept",
       downloads({{{"clientBuildNumber", "9-999"}, {"downloadLink", "file:///tmp/x.sh"}}}),
       {},
       {},
       "",
       true},
      {"http link is not kept",
       downloads({{{"clientBuildNumber", "9-999"}, {"downloadLink", "http://example.com/k"}}}),
       {},
       {},
       "",
       true},
      {"no build number", downloads({{{"downloadLink", link}}}), {}, {}, "", false},
      {"short list", downloads({}, 2), {}, {}, "", true},
      {"empty list", std::string("[]"), {}, {}, "", true},
      {"server error", std::nullopt, Override::withStatus(500, "[]"), {}, "", true},
      {"malformed", std::nullopt, Override::malformed(200), {}, "", true},
      {"unauthorized", std::nullopt, Override::withStatus(401, "{}"), {}, "", true},
  };
  for (const auto& c : cases) {
    server->clearOverrides();
    if (c.answer) server->setClientDownloads(*c.answer);
    if (c.override_) server->setOverride(kEndpoint, *c.override_);
    delegate.menuStates.clear();
    client.updateURL.clear();
    // One second in the past makes the check due now. `before` lets a case show the due time did
    // not move.
    client.currentTime = Clock::now() - 1s;
    const auto before = client.currentTime;
    check();
    // A short pause that lets a late menu state or URL arrive before the assertions.
    test::waitFor([] { return false; }, 50ms);
    EXPECT_EQ(delegate.menuStates, c.menus) << c.name;
    EXPECT_EQ(client.updateURL, c.updateURL) << c.name;
    EXPECT_EQ(c.moved ? movedTwelveHours() : client.currentTime == before, true) << c.name;
  }
}

// The link is kept as it was checked, without the blanks around it; a later build offered at a
// link that is not https is told once, since the menu cannot offer it.
TEST_F(AdminServiceClientTest, TheCheckedLinkIsKeptAndANonHttpsOfferIsTold) {
  struct Case {
    const char* name;
    std::string build, link;
    std::string updateURL;
    std::size_t told;  // "Update not offered" notices so far
  };
  // `told` is a running total. Repeating the same http link adds nothing. An http link for the
  // same build is not told because no offer exists. The ftp link, with its leading blank, is a
  // different link and raises the total to 2.
  const Case cases[] = {
      {"https with blanks", "9-999", " https://downloads.example.com/k.deb \n",
       "https://downloads.example.com/k.deb", 0},
      {"http, later build", "9-999", "http://downloads.example.com/k.deb", "", 1},
      {"the same http link again", "9-999", "http://downloads.example.com/k.deb", "", 1},
      {"http, same build", "1.0.0-345", "http://downloads.example.com/other.deb", "", 1},
      {"another http link", "9-999", " ftp://downloads.example.com/k.deb", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->setClientDownloads(downloads(
        {{{"clientBuildNumber", c.build}, {"clientVersion", "9.0"}, {"downloadLink", c.link}}}));
    client.updateURL.clear();
    client.currentTime = Clock::now() - 1s;
    check();
    test::waitFor([] { return false; }, 50ms);
    EXPECT_EQ(client.updateURL, c.updateURL);
    EXPECT_EQ(delegate.count("Update not offered"), c.told);
  }
  ASSERT_GE(delegate.count("Update not offered"), 1u);
  for (const auto& notice : delegate.notices) {
    if (notice.title != "Update not offered") continue;
    // The body names the `clientVersion` of the entry, which is "9.0" in every case here.
    EXPECT_THAT(notice.body, ::testing::HasSubstr("version 9.0"));
    EXPECT_THAT(notice.body, ::testing::HasSubstr("not a secure https address"));
    EXPECT_FALSE(notice.action);
  }
}

TEST_F(AdminServiceClientTest, BuildNineIsBeforeBuildTen) {
  // A second client whose build differs from the server's only in 9 against 10; as plain text
  // "1.0-10" would sort before "1.0-9". It shares the fixture's delegate and token.
  AdminServiceClient nine("1.0", "1.0-9");
  nine.endpoint = server->baseUrl();
  nine.readyForServer = [] { return true; };
  server->setClientDownloads(downloads(
      {{{"clientBuildNumber", "1.0-10"}, {"downloadLink", "https://example.com/k.deb"}}}));
  nine.update();
  ASSERT_TRUE(test::waitFor([&] { return !delegate.menuStates.empty(); }));
  EXPECT_EQ(delegate.menuStates, std::vector<int>{4});
}

TEST_F(AdminServiceClientTest, OneCheckInTwelveHours) {
  check();
  ASSERT_EQ(server->requestsTo(kEndpoint).size(), 1u);
  // After `check()` the due time is twelve hours ahead, so none of these calls sends a request.
  for (int i = 0; i < 3; ++i) client.update();
  test::waitFor([] { return false; }, 200ms);
  EXPECT_EQ(server->requestsTo(kEndpoint).size(), 1u);
}

TEST_F(AdminServiceClientTest, TriggersBeforeTheAnswerStartNoSecondCheck) {
  // Location updates can come quicker than the server answers.
  for (int i = 0; i < 3; ++i) client.update();
  // The due time passing `now` marks the answer as handled.
  ASSERT_TRUE(test::waitFor([&] { return client.currentTime > Clock::now(); }));
  test::waitFor([] { return false; }, 200ms);
  EXPECT_EQ(server->requestsTo(kEndpoint).size(), 1u);
  EXPECT_TRUE(movedTwelveHours());
}

TEST_F(AdminServiceClientTest, NoCheckWhenNotReadyOrWithoutToken) {
  // Not ready: no request. Then, ready but without a token: still no request. Neither attempt
  // moves the due time.
  ready = false;
  client.update();
  JsonWebToken::shared().accessToken.reset();
  ready = true;
  client.update();
  test::waitFor([] { return false; }, 200ms);
  EXPECT_TRUE(server->requestsTo(kEndpoint).empty());
  EXPECT_TRUE(delegate.menuStates.empty());
  EXPECT_LE(client.currentTime, Clock::now());  // still due
}

TEST_F(AdminServiceClientTest, ExpiringTokenIsRefreshedFirst) {
  const std::string oldToken = *JsonWebToken::shared().accessToken;
  // A token that ends in five seconds is renewed before the check is sent.
  JsonWebToken::shared().accessTokenExpTime =
      std::chrono::time_point_cast<std::chrono::seconds>(Clock::now() + 5s);
  int refreshes = 0;
  // The renewal signs in again, so the check must carry the new token, never `oldToken`.
  client.refreshJwtRequest = [&](std::function<void(bool)> finished) {
    ++refreshes;
    signIn();  // a new token, valid for an hour
    finished(true);
  };
  check();
  EXPECT_EQ(refreshes, 1);
  auto seen = server->requestsTo(kEndpoint);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].header("Authorization"), "Bearer " + oldToken);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + *JsonWebToken::shared().accessToken);
}

TEST_F(AdminServiceClientTest, RenewalForTheCheckIsTheCheckUntilItEnds) {
  JsonWebToken::shared().accessTokenExpTime =
      std::chrono::time_point_cast<std::chrono::seconds>(Clock::now() + 5s);
  std::vector<std::function<void(bool)>> renewals;
  // Renewals are held, not finished, so the three triggers meet one renewal still in flight.
  client.refreshJwtRequest = [&](std::function<void(bool)> finished) {
    renewals.push_back(std::move(finished));
  };
  for (int i = 0; i < 3; ++i) client.update();
  ASSERT_EQ(renewals.size(), 1u);
  auto giveUp = renewals[0];
  // A failed renewal sends no check and moves no due time.
  giveUp(false);
  test::waitFor([] { return false; }, 100ms);
  EXPECT_TRUE(server->requestsTo(kEndpoint).empty());
  EXPECT_LE(client.currentTime, Clock::now());  // still due: the next trigger renews again
  client.update();
  EXPECT_EQ(renewals.size(), 2u);
}

TEST_F(AdminServiceClientTest, LateAnswerIsAFailedCheck) {
  // The transport gives up after 300 ms, long before the server's 5 s answer. That time-out is
  // handled as a failed check: the due time moves twelve hours and no menu state is recorded.
  HttpTransport::setDefaultTimeout(300ms);
  server->setOverride(kEndpoint, Override::late(5s));
  client.update();
  ASSERT_TRUE(test::waitFor([&] { return client.currentTime > Clock::now(); }));
  EXPECT_TRUE(movedTwelveHours());
  EXPECT_TRUE(delegate.menuStates.empty());
}

TEST_F(AdminServiceClientTest, LogLinesOfTheCheck) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  const std::string link = "https://downloads.example.com/k.deb";
  // A later build with a link, the same build without a link (logged as blank), and an entry
  // without a build number. A 500 answer and a missing token follow, and each path leaves the line
  // listed below.
  const std::string answers[] = {
      downloads({{{"clientBuildNumber", "1.0.1-346"}, {"downloadLink", link}}}),
      downloads({{{"clientBuildNumber", "1.0.1-346"}}}),
      downloads({{{"downloadLink", link}}}),
  };
  for (const std::string& answer : answers) {
    server->setClientDownloads(answer);
    client.currentTime = Clock::now() - 1s;
    check();
  }
  server->setOverride(kEndpoint, Override::withStatus(500, "[]"));
  client.currentTime = Clock::now() - 1s;
  check();
  // Without a token the failure is logged under `applicationUpdate(completed:)` and no request
  // goes out, so `update()` is enough here without `check()`.
  JsonWebToken::shared().accessToken.reset();
  client.currentTime = Clock::now() - 1s;
  client.update();
  logger.flush();
  logger.setEnabled(false);

  const std::string log = capture.all();
  const std::pair<std::string, std::string> lines[] = {
      {"update()", "Comparing build 1.0.0-345 against 1.0.1-346"},
      {"update()", "URL to be opened " + link},
      {"update()", "Admin service download link URL was blank"},
      {"update()", "Build number is missing from server response"},
      {"applicationUpdate(completed:)", "JWT is missing"},
      {"applicationUpdate(completed:)",
       "Error accessing " + server->baseUrl() +
           "/admin-service/client/downloads. Status: Optional(500)"},
  };
  for (const auto& [label, message] : lines) {
    EXPECT_TRUE(capture.hasLine("AdminServiceClient", label, message)) << label << ": " << message;
  }
}

TEST_F(AdminServiceClientTest, EntryThatEchoesATokenIsLoggedMasked) {
  const std::string token = *JsonWebToken::shared().accessToken;
  test::LogCapture capture;
  // The token appears both in the build text and in the link's query. Both log lines show
  // `<masked>`, and the token is found nowhere in the capture.
  server->setClientDownloads(downloads({{{"clientBuildNumber", "1.0.1-346 " + token},
                                         {"downloadLink", "https://example.com/k?t=" + token}}}));
  check();
  KestroLogger::shared().flush();
  EXPECT_TRUE(capture.hasLine("AdminServiceClient", "update()",
                              "Comparing build 1.0.0-345 against 1.0.1-346 <masked>"))
      << capture.all();
  EXPECT_TRUE(capture.hasLine("AdminServiceClient", "update()",
                              "URL to be opened https://example.com/k?t=<masked>"));
  EXPECT_EQ(capture.count(token), 0u) << capture.all();
}

// With debug logging on, an update list of megabytes is logged as the start of its text and its
// size, not as a line as long as the list; a token the start echoes stays masked.
TEST_F(AdminServiceClientTest, ALargeListIsLoggedAsAnExcerptWithItsSize) {
  const std::string token = *JsonWebToken::shared().accessToken;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back({{"clientName", "echo " + token}});
  while (list.size() < 40000) list.push_back({{"clientName", "other"}, {"n", list.size()}});
  const std::string answer = list.dump();
  ASSERT_GT(answer.size(), 1024u * 1024);
  test::LogCapture capture;
  server->setClientDownloads(answer);
  check();
  KestroLogger::shared().flush();
  const std::vector<std::string> lines = capture.lines();
  const auto described = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[Response]:") != std::string::npos;
  });
  ASSERT_NE(described, lines.end()) << capture.all().substr(0, 2000);
  // The line stays under 4000 characters however long the list. It ends with "…" and the full byte
  // count of the answer.
  EXPECT_LT(described->size(), 4000u);
  EXPECT_THAT(*described, ::testing::HasSubstr(R"([Body]: [{"clientName":"echo <masked>"},)"));
  EXPECT_THAT(*described, ::testing::HasSubstr("… (" + std::to_string(answer.size()) + " bytes)"));
  EXPECT_EQ(capture.count(token), 0u);
}

}  // namespace
}  // namespace kestro
