#include "server/JsonWebToken.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/AnyJsonValue.h"
#include "records/AuthResultTO.h"
#include "server/KnownSecrets.h"

namespace kestro {

namespace {

using Map = std::map<std::string, AnyJsonValue>;

const AnyJsonValue* lookup(const std::optional<Map>& map, const std::string& key) {
  if (!map || map->empty()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// Claim times arrive in milliseconds; the milliseconds are dropped.
std::optional<JsonWebToken::Time> claimTime(const std::optional<Map>& map, const std::string& key) {
  const AnyJsonValue* value = lookup(map, key);
  if (!value) return std::nullopt;
  std::optional<std::uint64_t> ms = JsonWebToken::intValue(*value);
  if (!ms) return std::nullopt;
  // Seconds of any 64-bit millisecond count fit a signed 64-bit number.
  return JsonWebToken::Time(std::chrono::seconds(static_cast<std::int64_t>(*ms / 1000)));
}

// Milliseconds since 1970 of a whole-second time, kept within the signed 64-bit range.
std::int64_t millisOf(JsonWebToken::Time t) {
  std::int64_t s = t.time_since_epoch().count();
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (s > limit) return std::numeric_limits<std::int64_t>::max();
  if (s < -limit) return std::numeric_limits<std::int64_t>::min();
  return s * 1000;
}

// Rounded to the nearest millisecond, halves away from zero.
std::int64_t millisOf(JsonWebToken::Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t ms = us / 1000;
  std::int64_t rest = us % 1000;
  if (rest >= 500) ++ms;
  if (rest <= -500) --ms;
  return ms;
}

}  // namespace

JsonWebToken& JsonWebToken::shared() {
  static JsonWebToken* instance = new JsonWebToken();
  return *instance;
}

std::optional<std::uint64_t> JsonWebToken::intValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> JsonWebToken::intValue(const AnyJsonValue& value) {
  return intValue(value.description());
}

void JsonWebToken::update(const AuthResultTO& r) {
  // An answer without a token takes the absent values too: the callers then see no token and
  // an expired one, and log in again rather than use a stale token.
  accessToken = r.accessToken;
  accessTokenIatTime = claimTime(r.claims, "iat");
  accessTokenExpTime = claimTime(r.claims, "exp");
  // The server's clock may differ from this computer's: the lifetime counts from here.
  accessTokenReceived =
      r.accessToken ? std::optional(bootNow ? bootNow() : BootClock::now()) : std::nullopt;
  const AnyJsonValue* username = lookup(r.claims, "username");
  deviceUser = username ? std::optional<std::string>(username->description()) : std::nullopt;
  refreshTokenIatTime = claimTime(r.refreshTokenInfo, "iat");
  refreshTokenExpTime = claimTime(r.refreshTokenInfo, "exp");
  const AnyJsonValue* id = lookup(r.refreshTokenInfo, "id");
  refreshTokenId = id ? Uuid::parse(id->description()) : std::nullopt;

  // Held while current, and server text may echo them long after a renewal replaced them.
  KnownSecrets& known = KnownSecrets::shared();
  std::vector<std::string> accessForms, refreshForms;
  if (accessToken) accessForms.push_back(*accessToken);
  if (id) refreshForms.push_back(id->description());
  if (refreshTokenId) {
    refreshForms.push_back(refreshTokenId->lowercasedString());
    refreshForms.push_back(refreshTokenId->uuidString());
  }
  known.hold(KnownSecrets::Held::accessToken, accessForms);
  known.hold(KnownSecrets::Held::refreshTokenId, refreshForms);
}

std::optional<JsonWebToken::Nanos> JsonWebToken::timeLeft() const {
  if (!accessTokenIatTime || !accessTokenExpTime || !accessTokenReceived) return std::nullopt;
  const Nanos lifetime =
      static_cast<Nanos>((*accessTokenExpTime - *accessTokenIatTime).count()) * 1000000000;
  const BootClock::time_point now = bootNow ? bootNow() : BootClock::now();
  return lifetime - static_cast<Nanos>((now - *accessTokenReceived).count());
}

bool JsonWebToken::isExpired(Clock::time_point now) const {
  if (!accessTokenExpTime) return true;
  if (const auto left = timeLeft()) return *left < 0;
  return millisOf(*accessTokenExpTime) < millisOf(now);
}

bool JsonWebToken::willExpire(std::int64_t seconds, Clock::time_point now) const {
  if (seconds <= 0) return true;
  if (!accessTokenExpTime) return true;
  // Exact instants in nanoseconds, wide enough for any expiry and any number of seconds.
  const Nanos within = static_cast<Nanos>(seconds) * 1000000000;
  if (const auto left = timeLeft()) return *left < within;
  if (isExpired(now)) return true;
  Nanos nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Nanos expiry = static_cast<Nanos>(accessTokenExpTime->time_since_epoch().count()) * 1000000000;
  return nowNs + within > expiry;
}

}  // namespace kestro
