#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "records/AnyJsonValue.h"
#include "records/Coding.h"
#include "records/DeviceUserTO.h"
#include "records/Field.h"
#include "records/UserProfileTO.h"

namespace kestro {

// The answer of registration, device login and token refresh. The all-absent value stands
// for a failed login or refresh. The access token and the refresh token id are masked in
// log dumps.
struct AuthResultTO {
  std::optional<std::string> accessToken{};
  std::optional<std::map<std::string, std::string>> additionalProperties{};
  std::optional<std::map<std::string, AnyJsonValue>> claims{};
  std::optional<DeviceUserTO> deviceUserTO{};
  std::optional<std::map<std::string, AnyJsonValue>> refreshTokenInfo{};
  std::optional<UserProfileTO> userProfileTO{};

  static constexpr std::string_view typeName = "AuthResultTO";
  static constexpr auto fields() {
    return std::tuple{
        secretField("accessToken", &AuthResultTO::accessToken),
        field("additionalProperties", &AuthResultTO::additionalProperties),
        field("claims", &AuthResultTO::claims),
        field("deviceUserTO", &AuthResultTO::deviceUserTO),
        secretField("refreshTokenInfo", &AuthResultTO::refreshTokenInfo, Mask::idEntry),
        field("userProfileTO", &AuthResultTO::userProfileTO)};
  }
};

}  // namespace kestro
