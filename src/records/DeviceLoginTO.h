#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/PlatformInfoTO.h"
#include "records/Uuid.h"

namespace kestro {

// The device login body. The secret is masked in log dumps.
struct DeviceLoginTO {
  Uuid deviceId{};
  std::string secret{};
  std::optional<PlatformInfoTO> platformInfoTO{};

  static constexpr std::string_view typeName = "DeviceLoginTO";
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &DeviceLoginTO::deviceId),
                      secretField("secret", &DeviceLoginTO::secret),
                      field("platformInfoTO", &DeviceLoginTO::platformInfoTO)};
  }
};

}  // namespace kestro
