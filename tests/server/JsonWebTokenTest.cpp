/*
 * Tests how JsonWebToken turns an auth answer into its access and refresh token fields, and how it
 * decides expiry. The helpers decode JSON the way the server sends it into an AuthResultTO and
 * build whole-second times. Each test feeds such a result to update(), or sets the expiry field
 * directly, and then checks the fields, isExpired and willExpire. Time is injected in two ways:
 * bootNow replaces the boot clock, and isExpired and willExpire take the wall time as an argument.
 */
#include "server/JsonWebToken.h"

#include <gtest/gtest.h>

#include "records/AuthResultTO.h"

namespace kestro {
namespace {

using Time = JsonWebToken::Time;
using Clock = JsonWebToken::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Decodes with the server's reader. A decode failure is reported as a test failure with the
// decoder's message, and an empty AuthResultTO is returned so the test goes on; update treats that
// result as one with every field absent.
AuthResultTO result(const std::string& json) {
  auto decoded = decode<AuthResultTO>(json, JsonReader::server);
  EXPECT_TRUE(decoded) << decoded.message();
  return decoded.value.value_or(AuthResultTO{});
}

// Builds a Time from whole seconds since 1970. Claim tests write the expected value of a
// millisecond claim this way, so at(1) stands for any claim from 1000 to 1999.
Time at(std::int64_t secondsSince1970) {
  return Time(seconds(secondsSince1970));
}

// The cases show that intValue accepts an optional sign followed by digits that fill the whole
// text. A minus passes only with zero. The largest uint64 is accepted, and one past it yields
// nothing rather than wrapping.
TEST(JsonWebTokenTest, IntValueReadsOnlySignedDigitRuns) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"1700000000000", 1700000000000ULL},
      {"+42", 42},
      {"-0", 0},
      {"-1", std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is quoted in the message so that the empty and space-padded cases can be told apart
    // in the output.
    EXPECT_EQ(JsonWebToken::intValue(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// Claims are in milliseconds, and the rest is dropped rather than rounded, so 1999 gives at(1). A
// quoted number goes through the same digit rule, so "+5000" gives 5 s. The largest uint64 gives
// 18446744073709551 s.
TEST(JsonWebTokenTest, ClaimTimesDropTheMilliseconds) {
  struct Case {
    std::string claim;  // JSON value of "iat" and "exp"
    std::optional<Time> expected;
  };
  const Case cases[] = {
      {"999", at(0)},
      {"1000", at(1)},
      {"1999", at(1)},
      {"\"1700000000123\"", at(1700000000)},
      {"\"+5000\"", at(5)},
      {"\"-0\"", at(0)},
      {"-1000", std::nullopt},
      {"1000.5", std::nullopt},
      {"1e6", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"18446744073709551615", at(18446744073709551)},
  };
  for (const auto& c : cases) {
    JsonWebToken jwt;
    // One claim text goes into all four time claims, so each case checks the access and refresh
    // iat and exp at once.
    jwt.update(result(R"({"accessToken":"t","claims":{"iat":)" + c.claim + R"(,"exp":)" + c.claim +
                      R"(},"refreshTokenInfo":{"iat":)" + c.claim + R"(,"exp":)" + c.claim + "}}"));
    EXPECT_EQ(jwt.accessTokenIatTime, c.expected) << c.claim;
    EXPECT_EQ(jwt.accessTokenExpTime, c.expected) << c.claim;
    EXPECT_EQ(jwt.refreshTokenIatTime, c.expected) << c.claim;
    EXPECT_EQ(jwt.refreshTokenExpTime, c.expected) << c.claim;
  }
}

TEST(JsonWebTokenTest, UpdateOverwritesEveryProperty) {
  JsonWebToken jwt;
  // The first answer fills every field the token keeps. The refresh id parses from its hyphenated
  // text and compares in lower case.
  jwt.update(result(R"({"accessToken":"first","claims":{"iat":1000,"exp":2000,"username":"ann"},)"
                    R"("refreshTokenInfo":{"iat":3000,"exp":4000,)"
                    R"("id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}})"));
  EXPECT_EQ(jwt.accessToken, "first");
  EXPECT_EQ(jwt.accessTokenIatTime, at(1));
  EXPECT_EQ(jwt.accessTokenExpTime, at(2));
  EXPECT_EQ(jwt.deviceUser, "ann");
  EXPECT_EQ(jwt.refreshTokenIatTime, at(3));
  EXPECT_EQ(jwt.refreshTokenExpTime, at(4));
  ASSERT_TRUE(jwt.refreshTokenId);
  EXPECT_EQ(jwt.refreshTokenId->lowercasedString(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

  // A second answer without "username" and with a malformed id clears both.
  jwt.update(result(R"({"accessToken":"second","claims":{"exp":5000},)"
                    R"("refreshTokenInfo":{"id":"3F2504E04F8911D39A0C0305E82C3301"}})"));
  EXPECT_EQ(jwt.accessToken, "second");
  EXPECT_EQ(jwt.accessTokenIatTime, std::nullopt);
  EXPECT_EQ(jwt.accessTokenExpTime, at(5));
  EXPECT_EQ(jwt.deviceUser, std::nullopt);
  EXPECT_EQ(jwt.refreshTokenId, std::nullopt);

  // The all-absent result of a failed login clears everything; the token counts as expired.
  jwt.update(AuthResultTO{});
  EXPECT_EQ(jwt.accessToken, std::nullopt);
  EXPECT_EQ(jwt.accessTokenExpTime, std::nullopt);
  EXPECT_TRUE(jwt.isExpired());
}

// The username claim is kept in its text form whatever its JSON type, so the number 12345 becomes
// "12345". A missing claim or a missing claims object leaves deviceUser absent.
TEST(JsonWebTokenTest, UsernameTakesTheTextForm) {
  struct Case {
    std::string json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"claims":{"username":"bob"}})", "bob"},
      {R"({"claims":{"username":12345}})", "12345"},
      {R"({"claims":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    JsonWebToken jwt;
    jwt.update(result(c.json));
    EXPECT_EQ(jwt.deviceUser, c.expected) << c.json;
  }
}

TEST(JsonWebTokenTest, IsExpiredComparesWholeMilliseconds) {
  const Time expiry = at(1700000000);
  // The expiry in the clock's own ticks, so the cases can step by microseconds. A now equal to the
  // expiry is not yet expired, which shows that the comparison is strict once now is rounded to
  // the millisecond.
  const Clock::time_point e = std::chrono::time_point_cast<Clock::duration>(expiry);
  struct Case {
    Clock::time_point now;
    bool expected;
  };
  const Case cases[] = {
      {e - seconds(1), false},
      {e, false},
      {e + std::chrono::microseconds(499), false},  // rounds to the expiry's millisecond
      {e + std::chrono::microseconds(500), true},   // rounds up to the next one
      {e + milliseconds(1), true},
      {e + seconds(3600), true},
  };
  JsonWebToken jwt;
  jwt.accessTokenExpTime = expiry;
  for (const auto& c : cases) {
    EXPECT_EQ(jwt.isExpired(c.now), c.expected)
        << (c.now - e).count() << " clock ticks after the expiry";
  }
  jwt.accessTokenExpTime.reset();
  // With no expiry known, the token counts as expired, even a hundred seconds before the former
  // expiry.
  EXPECT_TRUE(jwt.isExpired(e - seconds(100)));
}

// An exp of the largest uint64 lies about 18446744073709551 s out. isExpired and willExpire still
// answer false, even with a window of int64 max / 2000000000 seconds added.
TEST(JsonWebTokenTest, FarExpiriesAnswerWithoutOverflow) {
  JsonWebToken jwt;
  jwt.update(result(R"({"claims":{"exp":18446744073709551615}})"));
  EXPECT_FALSE(jwt.isExpired());
  EXPECT_FALSE(jwt.willExpire(10));
  EXPECT_FALSE(jwt.willExpire(std::numeric_limits<std::int64_t>::max() / 2000000000));
}

// The server's clock decides: a token lives its exp minus iat from the moment it arrived, counted
// on the boot clock, whether this computer's wall clock is ahead of the server's, behind it or
// the same. A token just issued is never expired.
TEST(JsonWebTokenTest, ExpiryIsTheServersLifetimeCountedOnTheBootClock) {
  using std::chrono::hours;
  // The server's issue time in milliseconds. The boot clock below starts at an unrelated 7 h, so
  // only the boot time that has passed since arrival can decide.
  const std::int64_t issuedMs = 1700000000123;  // the server's clock
  const Clock::time_point serverNow{milliseconds(issuedMs)};
  struct Case {
    seconds elapsed;  // on the boot clock since the token arrived
    bool expired;
    bool expiresWithin10s;
  };
  // The token lives 3600 s. At 3589 s, 11 s remain, which is outside a 10 s window; at 3591 s, 9
  // remain. At 3600 s it is still valid, and at 3601 s it is expired.
  const Case cases[] = {
      {seconds(0), false, false},   {seconds(3589), false, false}, {seconds(3591), false, true},
      {seconds(3600), false, true}, {seconds(3601), true, true},   {hours(5), true, true},
  };
  BootClock::time_point boot{hours(7)};
  JsonWebToken jwt;
  // The boot clock becomes a variable the test moves by hand. update reads it when the answer
  // arrives, which is why received is taken right after update.
  jwt.bootNow = [&] { return boot; };
  jwt.update(result(R"({"accessToken":"kat.1","claims":{"iat":)" + std::to_string(issuedMs) +
                    R"(,"exp":)" + std::to_string(issuedMs + 3600000) + "}}"));
  const BootClock::time_point received = boot;
  for (const seconds clockAhead :
       {seconds(hours(2)), -seconds(hours(2)), seconds(0), seconds(hours(24 * 400))}) {
    for (const Case& c : cases) {
      boot = received + c.elapsed;
      const Clock::time_point wall = serverNow + clockAhead + c.elapsed;
      EXPECT_EQ(jwt.isExpired(wall), c.expired)
          << "clock ahead " << clockAhead.count() << " s, " << c.elapsed.count() << " s after";
      EXPECT_EQ(jwt.willExpire(10, wall), c.expiresWithin10s)
          << "clock ahead " << clockAhead.count() << " s, " << c.elapsed.count() << " s after";
    }
  }

  // A renewal starts the count again.
  boot = received + hours(2);
  // The renewal is issued two hours later by the server while the boot clock has also moved two
  // hours. A wall time two hours before the first issue therefore still leaves it valid, and 3601
  // more boot seconds expire it.
  jwt.update(result(R"({"accessToken":"kat.2","claims":{"iat":)" +
                    std::to_string(issuedMs + 7200000) + R"(,"exp":)" +
                    std::to_string(issuedMs + 7200000 + 3600000) + "}}"));
  EXPECT_FALSE(jwt.isExpired(serverNow - hours(2)));
  boot += seconds(3601);
  EXPECT_TRUE(jwt.isExpired(serverNow));
}

// Without the iat claim the lifetime is unknown: the exp is compared with the wall clock.
TEST(JsonWebTokenTest, WithoutIatTheExpiryIsTheWallClocks) {
  // The exp is 1700003600 s. With no iat, the passed wall time decides, and 9 s before the expiry
  // falls inside a 10 s window.
  const std::int64_t expMs = 1700003600000;
  JsonWebToken jwt;
  jwt.update(result(R"({"accessToken":"kat.1","claims":{"exp":)" + std::to_string(expMs) + "}}"));
  const Clock::time_point expiry{milliseconds(expMs)};
  EXPECT_FALSE(jwt.isExpired(expiry - seconds(1)));
  EXPECT_TRUE(jwt.isExpired(expiry + seconds(1)));
  EXPECT_TRUE(jwt.willExpire(10, expiry - seconds(9)));
}

TEST(JsonWebTokenTest, WillExpireWithinSeconds) {
  const Clock::time_point now = Clock::time_point(seconds(1700000000));
  struct Case {
    std::optional<std::int64_t> expiresIn;  // seconds after now; absent: no expiry known
    std::int64_t within;
    bool expected;
  };
  // The expiry must come strictly inside the window: 9 s within 10 is true, 10 within 10 is false.
  // An expiry already past or unknown answers true.
  const Case cases[] = {
      {11, 10, false},  {9, 10, true},  {10, 10, false},          {3600, 0, true},
      {3600, -5, true}, {-1, 10, true}, {std::nullopt, 10, true},
  };
  for (const auto& c : cases) {
    JsonWebToken jwt;
    if (c.expiresIn) jwt.accessTokenExpTime = at(1700000000 + *c.expiresIn);
    EXPECT_EQ(jwt.willExpire(c.within, now), c.expected)
        << "expires in " << c.expiresIn.value_or(-999) << ", within " << c.within;
  }
}

}  // namespace
}  // namespace kestro
