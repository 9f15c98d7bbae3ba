/*
 * Declares a device user's alternate identifier record, whose members are all optional; fields()
 * pairs each member with the name it is coded under.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/Uuid.h"

namespace kestro {

// One alternate identifier of a device user.
struct DeviceUserAlternateIdTO {
  std::optional<std::string> alternateId{};
  std::optional<Uuid> deviceUserId{};
  // Held as _id; fields() pairs it with the name "id" through renamedField.
  std::optional<Uuid> _id{};

  static constexpr std::string_view typeName = "DeviceUserAlternateIdTO";
  static constexpr auto fields() {
    return std::tuple{field("alternateId", &DeviceUserAlternateIdTO::alternateId),
                      field("deviceUserId", &DeviceUserAlternateIdTO::deviceUserId),
                      renamedField("id", "_id", &DeviceUserAlternateIdTO::_id)};
  }
};

}  // namespace kestro
