#include "server/RetryAfter.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using std::chrono::seconds;

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  // 2015-10-21 07:28:00 UTC
  const auto now = std::chrono::system_clock::time_point(seconds(1445412480));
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

}  // namespace
}  // namespace kestro
