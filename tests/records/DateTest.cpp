/*
 * Checks the two date rules records use. The server rule reads internet date-time texts that carry
 * both a fraction and a zone, or integer epoch milliseconds. The plain rule reads seconds since
 * the reference date. Inside a record, the reader given to decode picks the rule, and Date writes
 * a UTC description.
 */
#include <gtest/gtest.h>

#include "records/Date.h"
#include "records/ElinTO.h"

namespace kestro {
namespace {

// 2024-01-31T08:15:30Z in seconds since 1970.
constexpr double k20240131 = 1706688930;

// Keeps only the optional Date and drops the error text, so the table compares presence and value
// alone.
std::optional<Date> serverDate(const Json& value) {
  return decodeServerDate(value).value;
}

TEST(ServerDateRule, TextsWithFractionAndZone) {
  // Worked case: 09:15:30 at +01:00 is 08:15:30 UTC, so it equals k20240131. The fraction may have
  // one digit but not none, the offset needs its colon, and impossible calendar values or trailing
  // text fail.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2024-01-31T08:15:30.250Z", k20240131 + 0.25},
      {"2024-01-31T08:15:30.2Z", k20240131 + 0.2},
      {"2024-01-31T09:15:30.000+01:00", k20240131},
      {"2024-01-31T03:15:30.000-05:00", k20240131},
      {"2024-02-29T00:00:00.000Z", 1709164800},
      {"2024-01-31T08:15:30Z", std::nullopt},     // no fraction
      {"2024-01-31T08:15:30.250", std::nullopt},  // no zone
      {"2024-01-31T08:15:30.Z", std::nullopt},    // empty fraction
      {"2024-01-31T08:15:30.250+0100", std::nullopt},
      {"2024-01-31 08:15:30.250Z", std::nullopt},
      {"2023-02-29T00:00:00.000Z", std::nullopt},
      {"2024-13-01T00:00:00.000Z", std::nullopt},
      {"2024-01-31T24:00:00.000Z", std::nullopt},
      {"2024-01-31T08:15:30.250Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto date = serverDate(JsonValue(text));
    ASSERT_EQ(date.has_value(), seconds.has_value()) << text;
    if (date) {
      EXPECT_NEAR(date->timeIntervalSince1970(), *seconds, 1e-6) << text;
    }
  }
}

TEST(ServerDateRule, FailureDescriptionNamesTheText) {
  EXPECT_EQ(decodeServerDate(JsonValue("2024-01-31T08:15:30Z")).error,
            "Cannot decode date string 2024-01-31T08:15:30Z");
  // For a value that is not a string, nothing follows the fixed phrase.
  EXPECT_EQ(decodeServerDate(JsonValue(true)).error, "Cannot decode date string ");
  EXPECT_EQ(decodeServerDate(JsonValue(1.5)).error, "Cannot decode date string ");
  EXPECT_EQ(decodeServerDate(JsonValue::array()).error, "Cannot decode date string ");
}

TEST(ServerDateRule, IntegersAreEpochMillisecondsTruncatedTowardZero) {
  // Worked case: 1999 ms gives 1 s and -1500 ms gives -1 s, cut toward zero rather than floored to
  // -2.
  const std::pair<std::int64_t, double> cases[] = {
      {1706688930250, k20240131},
      {1999, 1},
      {-1500, -1},
      {0, 0},
  };
  for (const auto& [millis, seconds] : cases)
    EXPECT_EQ(serverDate(JsonValue(millis))->timeIntervalSince1970(), seconds) << millis;
  // Far outside four-digit years the written text no longer parses.
  EXPECT_FALSE(serverDate(JsonValue(INT64_MAX)));
  // 2^63 held as unsigned lies beyond int64 and fails too.
  EXPECT_FALSE(serverDate(JsonValue(std::uint64_t{1} << 63)));
}

TEST(PlainDateRule, SecondsSince2001) {
  // Zero under the plain rule is 978307200 seconds after 1970, the reference date's offset.
  // Strings and booleans are refused.
  EXPECT_EQ(decodePlainDate(JsonValue(0)).value->timeIntervalSince1970(), 978307200);
  EXPECT_EQ(decodePlainDate(JsonValue(1.5)).value->timeIntervalSinceReferenceDate, 1.5);
  EXPECT_FALSE(decodePlainDate(JsonValue("2024-01-31T08:15:30.250Z")));
  EXPECT_FALSE(decodePlainDate(JsonValue(true)));
}

TEST(DateRules, ReaderDecidesInsideRecords) {
  const std::string iso = R"({"time":"2024-01-31T08:15:30.250Z"})";
  EXPECT_TRUE(decode<ElinTO>(iso, JsonReader::server));
  EXPECT_FALSE(decode<ElinTO>(iso, JsonReader::plain));
  const auto millis = decode<ElinTO>(R"({"time":1706688930250})", JsonReader::server);
  EXPECT_EQ(millis.value->time->timeIntervalSince1970(), k20240131);
  const auto seconds = decode<ElinTO>(R"({"time":0})", JsonReader::plain);
  EXPECT_EQ(seconds.value->time->description(), "2001-01-01 00:00:00 +0000");
  // A null time leaves the field absent under either reader.
  for (const auto reader : {JsonReader::server, JsonReader::plain}) {
    const auto nulled = decode<ElinTO>(R"({"time":null})", reader);
    ASSERT_TRUE(nulled);
    EXPECT_FALSE(nulled.value->time);
  }
  const auto bad = decode<ElinTO>(R"({"time":"yesterday"})", JsonReader::server);
  EXPECT_EQ(bad.error, "Cannot decode date string yesterday");
  // The fault's path names the record's key.
  EXPECT_EQ(bad.codingPath, "time");
}

TEST(Date, Description) {
  // The description drops the fraction, so +0.9 still prints :30. Negative values fall before
  // 1970, and even 1e300 yields some text.
  EXPECT_EQ(Date::fromTimeIntervalSince1970(k20240131 + 0.9).description(),
            "2024-01-31 08:15:30 +0000");
  EXPECT_EQ(Date::fromTimeIntervalSince1970(-1).description(), "1969-12-31 23:59:59 +0000");
  EXPECT_FALSE(Date{1e300}.description().empty());
  // The internet form always writes milliseconds and a Z zone.
  EXPECT_EQ(internetDateTimeText(-1), "1969-12-31T23:59:59.000Z");
}

}  // namespace
}  // namespace kestro
