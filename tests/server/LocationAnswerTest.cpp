/*
 * Checks how a location connection treats ERL answers and the location page it opens. A parameter
 * table feeds handleErl a previous lastErl and a new answer, then compares the notice the delegate
 * received and the ERL left in state. The page tests drive openLocationPage directly with the
 * fixture clock and count the addresses recorded in opened. The log tests capture log lines to
 * confirm that the exchange token and echoed access tokens come out masked. logIn must run before
 * handleErl, because the tests dereference jwt.accessToken and state.deviceId.
 */
#include <gtest/gtest.h>

#include "ReportTestSupport.h"
#include "records/Coding.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::logged;
using test::ReportFixture;
using test::waitFor;

// Builds an ERL that always has an address object. A null normalized leaves normalizedAddress
// unset and a null entity leaves addressEntityName unset, so rows can test an address with no
// normalized form or no entity name. The entity defaults to HQ, which the expected bodies print as
// Location: HQ.
EmergencyResponseLocationTO addressErl(const char* normalized, const char* entity = "HQ") {
  EmergencyResponseLocationTO erl;
  erl.address = AddressTO{};
  if (normalized) erl.address->normalizedAddress = normalized;
  if (entity) erl.addressEntityName = entity;
  return erl;
}

// Builds an ERL with a coordinate object whose latitude and longitude are optionals. Entity and
// name are set only when non-null, which lets a row show the name taking the entity's place on the
// Location line.
EmergencyResponseLocationTO coordsErl(std::optional<double> lat, std::optional<double> lon,
                                      const char* entity, const char* name = nullptr) {
  EmergencyResponseLocationTO erl;
  erl.normalizedGeoCoords = GeoCoordsTO{};
  erl.normalizedGeoCoords->latitude = lat;
  erl.normalizedGeoCoords->longitude = lon;
  if (entity) erl.addressEntityName = entity;
  if (name) erl.name = name;
  return erl;
}

// One row of the table. last seeds state.lastErl before the call. notice is the expected title, or
// nullopt for no notice at all. body is compared only when a notice is expected. remembered says
// whether lastErl must end as the answer or stay as last.
struct AnswerCase {
  const char* name;
  std::optional<EmergencyResponseLocationTO> last;
  EmergencyResponseLocationTO answer;
  std::optional<std::string> notice;  // title
  std::string body;
  bool remembered;  // lastErl becomes the answer
};

// Lets gtest print a row by its name rather than its bytes in failure messages and test names.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class LocationAnswerTest : public ReportFixture,
                           public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LocationAnswerTest, AnswerIsShownAndRememberedAsTheTableSays) {
  const AnswerCase& c = GetParam();
  logIn();
  state.lastErl = c.last;
  connection->handleErl(c.answer, *jwt.accessToken, *state.deviceId);

  if (c.notice) {
    // Exactly one notice is expected, and in every row its subtitle and action are empty.
    ASSERT_EQ(delegate.notices.size(), 1u);
    EXPECT_EQ(delegate.notices[0].title, *c.notice);
    EXPECT_FALSE(delegate.notices[0].subtitle);
    EXPECT_FALSE(delegate.notices[0].action);
    EXPECT_EQ(delegate.notices[0].body, c.body);
  } else {
    EXPECT_TRUE(delegate.notices.empty());
  }
  // Both sides go through dump, so the check needs no equality operator on the ERL types, and an
  // absent ERL compares as the text none.
  auto expectedLast = c.remembered ? std::optional(c.answer) : c.last;
  EXPECT_EQ(state.lastErl ? dump(*state.lastErl) : "none",
            expectedLast ? dump(*expectedLast) : "none");
}

// An address differing only in letter case, or lacking its normalized form, shows nothing and
// keeps the old lastErl. Coordinates notify only when both latitude and longitude change. Going
// from an address to coordinates counts as a change. An empty ERL shows Location not found but is
// not remembered. Whole coordinates are expected printed with one decimal (42 as 42.0), while
// 41.8781 keeps its digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, LocationAnswerTest,
    ::testing::Values(
        AnswerCase{"FirstAddressOfTheRun", std::nullopt, addressErl("1 Main St"), "Location found",
                   "Location: HQ\nAddress: 1 Main St\n", true},
        AnswerCase{"AddressChanged", addressErl("1 Main St"), addressErl("2 Main St"),
                   "Location found", "Location: HQ\nAddress: 2 Main St\n", true},
        AnswerCase{"AddressChangedOnlyInLetterCase", addressErl("1 MAIN ST"),
                   addressErl("1 Main St"), std::nullopt, "", false},
        AnswerCase{"AddressWithoutNormalizedForm", addressErl("1 Main St"), addressErl(nullptr),
                   std::nullopt, "", false},
        AnswerCase{"AddressWithoutEntityName", std::nullopt, addressErl("1 Main St", nullptr),
                   "Location found", "Location: unknown\nAddress: 1 Main St\n", true},
        AnswerCase{"FirstCoordinatesOfTheRun", std::nullopt, coordsErl(41.8781, -87.6298, "HQ"),
                   "Location found", "Location: HQ\nLatitude: 41.8781\nLongtiude: -87.6298", true},
        AnswerCase{"BothCoordinatesChangedNameInPlaceOfEntity", coordsErl(41.8781, -87.6298, "HQ"),
                   coordsErl(42, -88, nullptr, "Lobby"), "Location found",
                   "Location: Lobby\nLatitude: 42.0\nLongtiude: -88.0", true},
        AnswerCase{"OnlyLatitudeChanged", coordsErl(41.8781, -87.6298, "HQ"),
                   coordsErl(42, -87.6298, "HQ"), std::nullopt, "", false},
        AnswerCase{"OnlyLongitudeChanged", coordsErl(41.8781, -87.6298, "HQ"),
                   coordsErl(41.8781, -88, "HQ"), std::nullopt, "", false},
        AnswerCase{"CoordinatesAfterAnAddress", addressErl("1 Main St"), coordsErl(1.5, 2.5, "HQ"),
                   "Location found", "Location: HQ\nLatitude: 1.5\nLongtiude: 2.5", true},
        AnswerCase{"NoLocation", addressErl("1 Main St"), EmergencyResponseLocationTO{},
                   "Location not found", "Please add a location.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid https address carrying a nonempty exToken, the shape openLocationPage accepts.
class LocationPageTest : public ReportFixture {
protected:
  const std::string page =
      "https://portal.example.test/login/6f9619ff-8b86-d011-b42d-00cf4fc964ff?exToken=ext1"
      "&versionUpdate=false";
};

// Openings are limited to one per minute of the fixture clock, counted from the last opening.
TEST_F(LocationPageTest, PageOpensAtMostOncePerMinute) {
  {
    test::LogCapture log;
    connection->openLocationPage(200, page);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), page);
    // The exchange token is a credential: the log line carries the address without it.
    EXPECT_EQ(logged(log, "INFO",
                     "URL to be opened "
                     "https://portal.example.test/login/6f9619ff-8b86-d011-b42d-00cf4fc964ff"
                     "?exToken=<masked>&versionUpdate=false"),
              1u)
        << log.all();
    // The token value must appear nowhere in the captured log, not only in the expected line.
    EXPECT_EQ(log.count("ext1"), 0u);
  }

  // Only 30 s have passed since the opening, still inside the minute, so opened stays at one.
  clock += std::chrono::seconds(30);
  connection->openLocationPage(200, page);
  EXPECT_EQ(opened.size(), 1u);

  // 30 + 31 = 61 s have now passed since the opening, which is past the minute, so the second
  // opening goes through.
  clock += std::chrono::seconds(31);
  connection->openLocationPage(200, page);
  EXPECT_EQ(opened.size(), 2u);
}

// Every address in the list is refused, and no refusal starts the one-minute wait, so the valid
// page passed after them still opens.
TEST_F(LocationPageTest, RefusedOpeningsDoNotHoldUpTheNextOne) {
  test::LogCapture log;
  // Eight refusals are tallied below. The 401 gives the only non-Ok warning. The http, javascript,
  // file and space-holding addresses are the four invalid https ones. The empty exToken gives the
  // missing-token warning. That leaves the blank address and the status -1 empty address as the
  // two that cannot be built.
  for (const auto& [status, address] :
       std::vector<std::pair<int, std::string>>{{200, "  \n"},
                                                {401, page},
                                                {-1, ""},
                                                {200, "http://portal.example.test/login"},
                                                {200, "javascript:alert(1)"},
                                                {200, "file:///etc/passwd"},
                                                {200, "https://portal example/login"},
                                                {200,
                                                 "https://portal.example.test/login/"
                                                 "6f9619ff-8b86-d011-b42d-00cf4fc964ff"
                                                 "?exToken=&versionUpdate=false"}}) {
    connection->openLocationPage(status, address);
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(logged(log, "WARNING", "Could not build Location page URL"), 2u) << log.all();
  EXPECT_EQ(logged(log, "WARNING", "Non-Ok status received from request: 401, cannot open URL"),
            1u);
  // A status of -1 logs no non-Ok warning; it counts among the addresses that cannot be built.
  EXPECT_EQ(logged(log, "WARNING", "Non-Ok status received from request: -1"), 0u);
  EXPECT_EQ(log.count("is not a valid https URL"), 4u);
  EXPECT_EQ(logged(log, "WARNING", "No exchange token received, cannot open URL"), 1u);
  connection->openLocationPage(200, page);
  EXPECT_EQ(opened.size(), 1u);
}

// Each answer without a location shows its notice, but the page opens once per minute. Opening
// goes through a token exchange, so the test waits on opened or on pageRequestsUnderWay rather
// than checking at once.
TEST_F(LocationPageTest, TwoAnswersWithoutLocationOpenThePageOnce) {
  logIn();
  connection->handleErl(EmergencyResponseLocationTO{}, *jwt.accessToken, *state.deviceId);
  ASSERT_TRUE(waitFor([this] { return opened.size() == 1; }));
  clock += std::chrono::seconds(30);
  connection->handleErl(EmergencyResponseLocationTO{}, *jwt.accessToken, *state.deviceId);
  // The second answer's exchange may still be running; waiting until no page request is under way
  // makes the count of one final.
  ASSERT_TRUE(waitFor([this] { return connection->pageRequestsUnderWay() == 0; }));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(delegate.count("Location not found"), 2u);
  // This is 61 s after the first opening, so the third answer opens the page again.
  clock += std::chrono::seconds(31);
  connection->handleErl(EmergencyResponseLocationTO{}, *jwt.accessToken, *state.deviceId);
  ASSERT_TRUE(waitFor([this] { return opened.size() == 2; }));
  EXPECT_EQ(delegate.count("Location not found"), 3u);
}

// A 401 from the exchange ends the page request. Exactly one exchange call is made, with no retry,
// and no page opens.
TEST_F(LocationPageTest, FailedExchangeOpensNothing) {
  logIn();
  server.setOverride("GET /auth-service/token/exchange", test::Override::withStatus(401, "{}"));
  connection->handleErl(EmergencyResponseLocationTO{}, *jwt.accessToken, *state.deviceId);
  ASSERT_TRUE(waitFor([this] { return connection->pageRequestsUnderWay() == 0; }));
  EXPECT_EQ(server.requestsTo("GET /auth-service/token/exchange").size(), 1u);
  EXPECT_TRUE(opened.empty());
}

// The server may put a token it handed out in any field of the ERL.
class LocationErlLineTest : public ReportFixture {};

// The ERL's entity name carries the access token. The Netdisco response line must show it masked,
// and the raw token must appear nowhere in the log.
TEST_F(LocationErlLineTest, TokensTheServerEchoesAreMasked) {
  logIn();
  const std::string token = *jwt.accessToken;
  test::LogCapture log;
  connection->handleErl(coordsErl(1.5, 2.5, ("HQ " + token).c_str()), token, *state.deviceId);
  EXPECT_EQ(logged(log, "INFO", "Netdisco response "), 1u) << log.all();
  EXPECT_EQ(log.count("HQ <masked>"), 1u) << log.all();
  EXPECT_EQ(log.count(token), 0u) << log.all();
}

// Only the exToken value is masked. It is taken to run up to a following versionUpdate, so a value
// holding &b=c is masked whole. An address without exToken is returned unchanged.
TEST(LocationPageAddress, ExchangeTokenIsMaskedInLogText) {
  EXPECT_EQ(maskedPageAddress("https://p.test/login/ab?exToken=ext1&versionUpdate=false"),
            "https://p.test/login/ab?exToken=<masked>&versionUpdate=false");
  EXPECT_EQ(maskedPageAddress("https://p.test/login/ab?exToken=a&b=c&versionUpdate=false"),
            "https://p.test/login/ab?exToken=<masked>&versionUpdate=false");
  EXPECT_EQ(maskedPageAddress("https://p.test/login/ab?exToken=abc"),
            "https://p.test/login/ab?exToken=<masked>");
  EXPECT_EQ(maskedPageAddress("https://p.test/login/ab"), "https://p.test/login/ab");
}

// An exToken that is empty, or is only a percent-encoded space, counts as absent, as does an
// address without the parameter.
TEST(LocationPageAddress, ExchangeTokenMustBeThere) {
  EXPECT_TRUE(carriesExchangeToken("https://p.test/login/ab?exToken=ext1&versionUpdate=false"));
  EXPECT_TRUE(carriesExchangeToken("https://p.test/login/ab?exToken=a&b&versionUpdate=false"));
  EXPECT_FALSE(carriesExchangeToken("https://p.test/login/ab?exToken=&versionUpdate=false"));
  EXPECT_FALSE(carriesExchangeToken("https://p.test/login/ab?exToken=%20&versionUpdate=false"));
  EXPECT_FALSE(carriesExchangeToken("https://p.test/login/ab"));
}

}  // namespace
}  // namespace kestro
