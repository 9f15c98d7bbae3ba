#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/Coding.h"
#include "records/CompanyTO.h"
#include "records/Date.h"
#include "records/DeviceUserAlternateIdTO.h"
#include "records/ElinTO.h"
#include "records/EmergencyResponseLocationTO.h"
#include "records/Field.h"
#include "records/Uuid.h"

namespace kestro {

// The user to whom this device belongs, as the authentication answers carry it.
struct DeviceUserTO {
  std::optional<std::vector<DeviceUserAlternateIdTO>> alternateIdList{};
  std::optional<std::string> callbackNumber{};
  std::optional<CompanyTO> company{};
  std::optional<EmergencyResponseLocationTO> currentEmergencyResponseLocation{};
  std::optional<std::vector<Uuid>> devices{};
  std::optional<std::string> discoveryType{};
  std::optional<std::string> discoveryValue{};
  std::optional<std::string> email{};
  std::optional<std::vector<Uuid>> emergencyResponseLocations{};
  std::optional<std::string> firstName{};
  std::optional<std::string> heldUserId{};
  std::optional<Uuid> _id{};
  std::optional<Date> lastAccess{};
  std::optional<std::string> lastName{};
  std::optional<std::string> locationSetMethod{};
  std::optional<Date> locationSetTime{};
  std::optional<ElinTO> phoneNumber{};
  std::optional<std::string> testPlayerOutput{};
  std::optional<std::string> userOptions{};

  static constexpr std::string_view typeName = "DeviceUserTO";
  static constexpr auto fields() {
    return std::tuple{
        field("alternateIdList", &DeviceUserTO::alternateIdList),
        field("callbackNumber", &DeviceUserTO::callbackNumber),
        field("company", &DeviceUserTO::company),
        field("currentEmergencyResponseLocation", &DeviceUserTO::currentEmergencyResponseLocation),
        field("devices", &DeviceUserTO::devices),
        field("discoveryType", &DeviceUserTO::discoveryType),
        field("discoveryValue", &DeviceUserTO::discoveryValue),
        field("email", &DeviceUserTO::email),
        field("emergencyResponseLocations", &DeviceUserTO::emergencyResponseLocations),
        field("firstName", &DeviceUserTO::firstName),
        field("heldUserId", &DeviceUserTO::heldUserId),
        renamedField("id", "_id", &DeviceUserTO::_id),
        field("lastAccess", &DeviceUserTO::lastAccess),
        field("lastName", &DeviceUserTO::lastName),
        field("locationSetMethod", &DeviceUserTO::locationSetMethod),
        field("locationSetTime", &DeviceUserTO::locationSetTime),
        field("phoneNumber", &DeviceUserTO::phoneNumber),
        field("testPlayerOutput", &DeviceUserTO::testPlayerOutput),
        field("userOptions", &DeviceUserTO::userOptions)};
  }
};

}  // namespace kestro
