/*
 * Checks retryAfter, which reads a Retry-After header from a header list against a caller-supplied
 * clock and yields an optional pause. Each test is a table of cases run against one call per case;
 * the expected pause is the gap to the date, zero for past dates, capped at kLongestRetryAfter,
 * and empty for malformed values.
 */
#include "server/RetryAfter.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace kestro {
namespace {

using std::chrono::seconds;

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  // 2015-10-21 07:28:00 UTC
  const auto now = std::chrono::system_clock::time_point(seconds(1445412480));
  // Worked number: now is 07:28:00, so "07:30:30" gives 150 s. The asctime case with Oct 2 lies
  // before Oct 21 and so gives zero.
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::optional<seconds> pause;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"seconds", {{"Retry-After", "120"}}, seconds(120)},
      {"any case, blanks around", {{"retry-after", " 7 "}}, seconds(7)},
      {"zero", {{"Retry-After", "000"}}, seconds(0)},
      {"more than a day", {{"Retry-After", "999999999999999999999"}}, kLongestRetryAfter},
      {"date", {{"Retry-After", "Wed, 21 Oct 2015 07:30:30 GMT"}}, seconds(150)},
      {"date already past", {{"Retry-After", "Wed, 21 Oct 2015 07:00:00 GMT"}}, seconds(0)},
      {"date long past", {{"Retry-After", "Mon, 01 Jan 1900 00:00:00 GMT"}}, seconds(0)},
      {"date in the year 9999",
       {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}},
       kLongestRetryAfter},
      {"RFC 850 date", {{"Retry-After", "Wednesday, 21-Oct-15 07:30:30 GMT"}}, seconds(150)},
      {"asctime date", {{"Retry-After", "Wed Oct 21 07:30:30 2015"}}, seconds(150)},
      {"asctime date, one-digit day", {{"Retry-After", "Fri Oct  2 07:28:00 2015"}}, seconds(0)},
      {"date without its zone", {{"Retry-After", "Wed, 21 Oct 2015 07:30:30"}}, std::nullopt},
      {"negative", {{"Retry-After", "-5"}}, std::nullopt},
      {"fraction", {{"Retry-After", "1.5"}}, std::nullopt},
      {"empty", {{"Retry-After", ""}}, std::nullopt},
      {"garbage", {{"Retry-After", "soon"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfter(c.headers, now), c.pause) << c.name;
  }
}

// A two-digit year is the latest one at most 50 years after the caller's clock, whatever the
// system date.
TEST(RetryAfterTest, ATwoDigitYearIsReadAgainstTheCallersClock) {
  // Worked number: in 2079, "30" read as 2130 would be 51 years ahead, so 1930 is taken; it is
  // past, giving zero.
  struct Case {
    const char* name;
    const char* now;
    const char* date;
    seconds pause;
  } cases[] = {
      {"this year", "2079-10-21T07:28:00Z", "Saturday, 21-Oct-79 07:30:30 GMT", seconds(150)},
      {"next year", "2079-10-21T07:28:00Z", "Saturday, 21-Oct-80 07:28:00 GMT", kLongestRetryAfter},
      {"51 years ahead: the century before", "2079-10-21T07:28:00Z",
       "Sunday, 21-Oct-30 07:30:30 GMT", seconds(0)},
      {"the next century", "2099-12-31T23:59:00Z", "Friday, 01-Jan-00 00:00:00 GMT", seconds(60)},
  };
  for (const auto& c : cases) {
    // The clock comes from the case's ISO text, not the system date, so the two-digit-year window
    // moves with it. At 2099-12-31T23:59:00, year "00" is 2100 and the pause is 60 s.
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(QDateTime::fromString(c.now, Qt::ISODate).toMSecsSinceEpoch()));
    EXPECT_EQ(retryAfter({{"Retry-After", c.date}}, now), c.pause) << c.name;
  }
}

}  // namespace
}  // namespace kestro
