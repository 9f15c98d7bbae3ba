#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/Uuid.h"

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
  std::optional<std::string> deviceUser;
  std::optional<Time> refreshTokenIatTime;
  std::optional<Time> refreshTokenExpTime;
  std::optional<Uuid> refreshTokenId;

  // Overwrites every property from the record; a key the record lacks clears its property.
  void update(const AuthResultTO& result);

  // True when no expiry is known or it has passed (compared in whole milliseconds).
  bool isExpired() const { return isExpired(Clock::now()); }
  bool isExpired(Clock::time_point now) const;
  // True when expired, without expiry, or expiring before `seconds` from now.
  bool willExpire(std::int64_t seconds) const { return willExpire(seconds, Clock::now()); }
  bool willExpire(std::int64_t seconds, Clock::time_point now) const;

  // A claim time: an optional sign and decimal digits only, as an unsigned 64-bit number.
  static std::optional<std::uint64_t> intValue(const AnyJsonValue& value);
  static std::optional<std::uint64_t> intValue(std::string_view textForm);

  JsonWebToken() = default;
};

}  // namespace kestro
