/*
 * Checks how records are written to and read from JSON. toJson leaves out absent optionals and
 * writes the keys in the record's own order. decode and decodeList return a result that converts
 * to bool and carries value, error, codingPath and message(). The JsonReader passed in picks the
 * reading rules, and a fault at any depth fails the whole answer. dump and optionalForm give a
 * readable form of every field.
 */
#include <gtest/gtest.h>

#include "records/AuthResultTO.h"
#include "records/ClientDownloadTO.h"
#include "records/EmergencyResponseLocationTO.h"
#include "records/NetMonitorLocationRequestTO.h"
#include "records/OptionalForm.h"
#include "records/RegistrationRequestTO.h"

namespace kestro {
namespace {

// name is set before macList, yet macList comes out first, so the key order is the record's and
// not the order of assignment.
TEST(Coding, AbsentOptionalsAreLeftOutAndEmptyValuesWritten) {
  NetworkInterfaceTO interface;
  EXPECT_EQ(toJson(interface), "{}");
  interface.name = "";
  interface.macList.emplace();
  EXPECT_EQ(toJson(interface), R"({"macList":[],"name":""})");
  SsidTO ssid{"x", std::map<std::string, std::string>{}};
  EXPECT_EQ(toJson(ssid), R"({"ssidName":"x","bssidsAndSignalStrength":{}})");
}

// Only the solidus and the JSON-mandated characters are escaped; non-ASCII text goes out as raw
// UTF-8, and reading it back gives the same string.
TEST(Coding, WritesSolidusEscapedAndUtf8Unescaped) {
  NetworkInterfaceTO interface;
  interface.name = "a/b \"Café\" ☕\t";
  EXPECT_EQ(toJson(interface), R"({"name":"a\/b \"Café\" ☕\t"})");
  const auto back = decode<NetworkInterfaceTO>(toJson(interface), JsonReader::plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value->name, interface.name);
}

TEST(Coding, InvalidUtf8IsReplacedNotThrown) {
  NetworkInterfaceTO interface;
  interface.name = std::string("Wi\xff\xfe-Fi");
  // Each invalid byte becomes its own U+FFFD replacement sequence, so two bad bytes give two
  // replacements rather than an exception or a dropped name.
  EXPECT_EQ(toJson(interface), "{\"name\":\"Wi\xEF\xBF\xBD\xEF\xBF\xBD-Fi\"}");
}

TEST(Coding, UuidUpperOnOutputEitherCaseOnInput) {
  const auto lower = decode<DeviceUserAlternateIdTO>(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})", JsonReader::server);
  const auto upper = decode<DeviceUserAlternateIdTO>(
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", JsonReader::server);
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower.value->_id, upper.value->_id);
  // Both spellings decode to the same id, and writing uses upper case while lowercasedString gives
  // the lower form.
  EXPECT_EQ(toJson(*lower.value), R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
  EXPECT_EQ(lower.value->_id->lowercasedString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(Coding, BadUuidTextsFail) {
  // Each text breaks the form in one way: dashes missing, one digit short, a non-hex letter,
  // braces, an underscore in place of a dash, or empty.
  for (const char* text :
       {"e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
        "g621e1f8-c36c-495a-93fc-0c247a3e6e5f", "{e621e1f8-c36c-495a-93fc-0c247a3e6e}",
        "e621e1f8-c36c-495a-93fc_0c247a3e6e5f", ""}) {
    const std::string body = std::string(R"({"id":")") + text + "\"}";
    EXPECT_FALSE(decode<DeviceUserAlternateIdTO>(body, JsonReader::server)) << text;
  }
}

// An explicit null and a missing key both leave the optional empty; only latitude is filled.
TEST(Coding, NullAndMissingLeaveOptionalsAbsent) {
  const auto a = decode<GeoCoordsTO>(R"({"country":null,"latitude":1})", JsonReader::server);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a.value->country);
  EXPECT_FALSE(a.value->longitude);
  EXPECT_EQ(a.value->latitude, 1.0);
}

TEST(Coding, RequiredNullOrMissingFails) {
  const auto missing = decode<UserRoleTO>(R"({"text":"t"})", JsonReader::server);
  ASSERT_FALSE(missing);
  // codingPath names the required key that was missing.
  EXPECT_EQ(missing.codingPath, "name");
  EXPECT_FALSE(decode<UserRoleTO>(R"({"name":null})", JsonReader::server));
  // An empty string still counts as present for a required field; only null or absence fails.
  EXPECT_TRUE(decode<UserRoleTO>(R"({"name":""})", JsonReader::server));
}

TEST(Coding, StrictKinds) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A field takes only its own JSON kind, with no coercion. A null inside an array fails it, and
  // enum texts match case-sensitively, so "v4" fails where "V4" passes.
  const Case cases[] = {
      {R"({"name":"en0"})", true},
      {R"({"name":5})", false},
      {R"({"name":true})", false},
      {R"({"name":["en0"]})", false},
      {R"({"name":{}})", false},
      {R"({"macList":["a", null]})", false},
      {R"({"macList":"a"})", false},
      {R"({"ipList":[{"ip":"1.2.3.4","version":"V5"}]})", false},
      {R"({"ipList":[{"ip":"1.2.3.4","version":"v4"}]})", false},
      {R"({"ipList":[{"ip":"1.2.3.4","version":"V4"}]})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(decode<NetworkInterfaceTO>(c.body, JsonReader::plain)), c.ok)
        << c.body;
}

TEST(Coding, IntegerFieldsTakeWholeNumbersWithoutFractionOnly) {
  // Only plain digit text fits an integer. "5.0" and "5e0" fail though whole, and
  // 9223372036854775808, one past INT64_MAX, fails instead of wrapping.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"5.0", std::nullopt},
      {"5e0", std::nullopt},
      {"\"42\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [number, expected] : cases) {
    const auto d = decode<ClientDownloadTO>(std::string(R"({"releaseDate":)") + number + "}",
                                            JsonReader::plain);
    EXPECT_EQ(static_cast<bool>(d), expected.has_value()) << number;
    if (d) {
      EXPECT_EQ(d.value->releaseDate, expected);
    }
  }
}

TEST(Coding, NotAnObjectOrNotJsonFails) {
  // Besides non-objects, truncated text, two values and single quotes, a number like 1e400 that
  // overflows a double fails the decode, even deep inside a record.
  for (const char* body :
       {"", "[]", "null", "\"x\"", "42", "{", "{} {}", "{'a':1}", "nope",
        R"({"geoCoords":{"latitude":1e400}})", R"({"geoCoords":{"longitude":-1e400}})"}) {
    const auto d = decode<EmergencyResponseLocationTO>(body, JsonReader::server);
    EXPECT_FALSE(d) << body;
    EXPECT_FALSE(d.error.empty());
  }
}

TEST(Coding, NothingButWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    bool accepted;
  };
  // A NUL byte anywhere, even after a complete object, makes the body invalid JSON; the text is
  // not cut at the first NUL as a C string would be.
  const Case cases[] = {
      {R"({"accessToken":"t"})", true},
      {"{\"accessToken\":\"t\"} \t\r\n", true},
      {"{\"accessToken\":\"t\"}\0"s, false},
      {"{\"accessToken\":\"t\"}\0garbage"s, false},
      {"{\"accessToken\":\"t\"} \0{\"accessToken\":\"u\"}"s, false},
      {"{\"accessToken\":\"t\0\"}"s, false},
      {"\0{\"accessToken\":\"t\"}"s, false},
      {R"({"accessToken":"t"}x)", false},
      {R"({"accessToken":"t"}{})", false},
  };
  for (const auto& c : cases) {
    const auto d = decode<AuthResultTO>(c.body, JsonReader::server);
    EXPECT_EQ(static_cast<bool>(d), c.accepted) << testing::PrintToString(c.body);
    if (!c.accepted) {
      EXPECT_NE(d.error.find("not valid JSON"), std::string::npos) << d.error;
    }
  }
}

TEST(Coding, UnknownKeysAndOtherCaseKeysAreIgnored) {
  // Keys match case-sensitively, and the JSON key "_id" does not fill the _id field. Unknown keys
  // are skipped whatever they hold, nested ones included.
  const auto erl = decode<EmergencyResponseLocationTO>(
      R"({"Name":"x","_id":"nope","extra":{"deep":[1,2]},"address":{"newField":1,"ZipCode":5}})",
      JsonReader::server);
  ASSERT_TRUE(erl) << erl.message();
  EXPECT_FALSE(erl.value->name);
  EXPECT_FALSE(erl.value->_id);
  ASSERT_TRUE(erl.value->address);
  EXPECT_FALSE(erl.value->address->zipCode);
}

TEST(Coding, FaultDeepInsideFailsTheWholeAnswer) {
  // A text carrying a number three levels down, inside an optional field.
  const auto result = decode<AuthResultTO>(
      R"({"accessToken":"t","deviceUserTO":{"currentEmergencyResponseLocation":)"
      R"({"address":{"city":"Springfield","zipCode":62704}}}})",
      JsonReader::server);
  ASSERT_FALSE(result);
  // The path joins the keys from the root down to the faulty field with dots.
  EXPECT_EQ(result.codingPath, "deviceUserTO.currentEmergencyResponseLocation.address.zipCode");
  EXPECT_NE(result.message().find("zipCode"), std::string::npos);
}

TEST(Coding, FaultInsideAnArrayNamesTheElement) {
  const auto result = decode<AuthResultTO>(
      R"({"deviceUserTO":{"alternateIdList":[{},{"deviceUserId":"x"}]}})", JsonReader::server);
  ASSERT_FALSE(result);
  // Index 1 is the second element; the empty first element decodes without fault.
  EXPECT_EQ(result.codingPath, "deviceUserTO.alternateIdList[1].deviceUserId");
}

TEST(Coding, NestingBeyondTheLimitIsMalformed) {
  const auto nested = [](std::size_t depth) {
    // Worked case: nested(5) is {"claims":{"a":[[[]]]}}, two objects and three arrays, so the
    // depth counted equals the argument.
    return R"({"claims":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(decode<AuthResultTO>(nested(kMaxJsonDepth), JsonReader::server));
  const auto deep = decode<AuthResultTO>(nested(kMaxJsonDepth + 1), JsonReader::server);
  EXPECT_FALSE(deep);
  EXPECT_NE(deep.error.find("nested deeper"), std::string::npos);
  // Brackets inside strings do not count.
  const std::string inString = R"({"accessToken":")" + std::string(1000, '[') + R"("})";
  EXPECT_TRUE(decode<AuthResultTO>(inString, JsonReader::server));
  // An unclosed run of 100000 brackets must fail as well.
  EXPECT_FALSE(decode<AuthResultTO>(std::string(100000, '['), JsonReader::server));
}

TEST(Coding, DecodeListReadsArraysAllOrNothing) {
  // The list succeeds only if every element decodes. A bad field or a non-object element fails it
  // all, as does a top-level object.
  const auto list =
      decodeList<ClientDownloadTO>(R"([{},{"clientVersion":"2.0"},{}])", JsonReader::plain);
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value->size(), 3u);
  EXPECT_EQ((*list.value)[1].clientVersion, "2.0");
  EXPECT_TRUE(decodeList<ClientDownloadTO>("[]", JsonReader::plain).value->empty());
  EXPECT_FALSE(decodeList<ClientDownloadTO>(R"([{},{"releaseDate":"1"}])", JsonReader::plain));
  EXPECT_FALSE(decodeList<ClientDownloadTO>(R"([{},5])", JsonReader::plain));
  EXPECT_FALSE(decodeList<ClientDownloadTO>(R"({})", JsonReader::plain));
  // Inside a list the usual rules hold: null leaves the optional absent and the unknown "x" is
  // ignored.
  const auto nulled =
      decodeList<ClientDownloadTO>(R"([{"releaseDate":null,"x":1}])", JsonReader::plain);
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled.value->front().releaseDate);
}

TEST(Coding, DumpShowsEveryFieldInDeclarationOrder) {
  GeoCoordsTO coords{std::nullopt, 42.0, -87.5};
  // Doubles print with a decimal point, and absent fields show as nil.
  EXPECT_EQ(dump(coords),
            "GeoCoordsTO(country: nil, latitude: Optional(42.0), longitude: "
            "Optional(-87.5))");
  SsidTO ssid;
  ssid.addBssid("O'Neil \"Lab\"", "aa", -62);
  // Inside a dumped string, both kinds of quote are escaped with a backslash.
  EXPECT_EQ(dump(ssid), R"(SsidTO(ssidName: Optional("O\'Neil \"Lab\""), )"
                        R"(bssidsAndSignalStrength: Optional(["aa": "76"])))");
}

TEST(OptionalForm, PlatformStyle) {
  EXPECT_EQ(optionalForm(std::optional<int>(500)), "Optional(500)");
  EXPECT_EQ(optionalForm(std::optional<int>()), "nil");
  EXPECT_EQ(optionalForm(std::optional<std::string>("aa:bb")), "Optional(\"aa:bb\")");
  EXPECT_EQ(optionalForm(std::optional<std::string>("")), "Optional(\"\")");
  EXPECT_EQ(optionalForm(std::optional<std::string>()), "nil");
  EXPECT_EQ(optionalForm(std::optional<bool>(false)), "Optional(false)");
  EXPECT_EQ(optionalForm(std::optional<double>(2.0), doubleText), "Optional(2.0)");
  EXPECT_EQ(quotedText("a\nb\\\x01"), R"("a\nb\\\u{1}")");
}

}  // namespace
}  // namespace kestro
