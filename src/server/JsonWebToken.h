#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/Uuid.h"
#include "server/BootClock.h"

namespace kestro {

struct AuthResultTO;
class AnyJsonValue;

// What the client knows of its current JSON Web Token. It never decodes the token text: the
// login and refresh answers carry the claims and the refresh-token information beside it.
// One instance, written on the main thread.
class JsonWebToken {
public:
  using Clock = std::chrono::system_clock;
  using Time = std::chrono::sys_seconds;  // whole seconds since 1970

  static JsonWebToken& shared();

  std::optional<std::string> accessToken;
  std::optional<Time> accessTokenIatTime;
  std::optional<Time> accessTokenExpTime;
  // When the access token arrived, on the boot clock.
  std::optional<BootClock::time_point> accessTokenReceived;
  std::optional<std::string> deviceUser;
  std::optional<Time> refreshTokenIatTime;
  std::optional<Time> refreshTokenExpTime;
  std::optional<Uuid> refreshTokenId;

  // The clock of the receipt and the expiry; unset: BootClock::now(). Tests set it.
  std::function<BootClock::time_point()> bootNow;

  // Overwrites every property from the record; a key the record lacks clears its property. The
  // receipt time is taken now.
  void update(const AuthResultTO& result);

  // True when no expiry is known or it has passed. The expiry is the server's: the token's
  // lifetime (exp minus iat) counted on the boot clock from its receipt, so that a computer
  // clock ahead of or behind the server's changes nothing, and the time asleep counts. Only a token
  // without iat or receipt time is judged by its exp against the wall clock `now` (in whole
  // milliseconds).
  bool isExpired() const { return isExpired(Clock::now()); }
  bool isExpired(Clock::time_point now) const;
  // True when expired, without expiry, or expiring before `seconds` from now.
  bool willExpire(std::int64_t seconds) const { return willExpire(seconds, Clock::now()); }
  bool willExpire(std::int64_t seconds, Clock::time_point now) const;

  // A claim time: an optional sign and decimal digits only, as an unsigned 64-bit number.
  static std::optional<std::uint64_t> intValue(const AnyJsonValue& value);
  static std::optional<std::uint64_t> intValue(std::string_view textForm);

  JsonWebToken() = default;

private:
  using Nanos = __int128;
  // What is left of the token's lifetime on the boot clock, negative once it has passed; none
  // without iat, exp or receipt time.
  std::optional<Nanos> timeLeft() const;
};

}  // namespace kestro
