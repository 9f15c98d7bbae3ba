/*
 * Declares the registration request record: a device id, an email, optional platform info and an
 * optional secret, each paired with its name in fields(), which the record coding walks to encode
 * and decode it.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/PlatformInfoTO.h"
#include "records/Uuid.h"

namespace kestro {

// The registration body. The secret is masked in log dumps.
struct RegistrationRequestTO {
  // Required member with no optional wrapper, so it is always present in the record.
  Uuid deviceId{};
  std::string email{};
  std::optional<PlatformInfoTO> platformInfoTO{};
  // Bound with secretField() rather than field() in fields(), unlike the other three members.
  std::optional<std::string> secret{};

  static constexpr std::string_view typeName = "RegistrationRequestTO";
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &RegistrationRequestTO::deviceId),
                      field("email", &RegistrationRequestTO::email),
                      field("platformInfoTO", &RegistrationRequestTO::platformInfoTO),
                      secretField("secret", &RegistrationRequestTO::secret)};
  }
};

}  // namespace kestro
