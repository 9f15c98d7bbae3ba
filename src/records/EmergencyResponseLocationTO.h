#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/AddressTO.h"
#include "records/Coding.h"
#include "records/ElinTO.h"
#include "records/Field.h"
#include "records/GeoCoordsTO.h"
#include "records/Uuid.h"

namespace kestro {

// The emergency response location (ERL) that the server matched to the reported
// network surroundings. The all-absent value stands for no location.
struct EmergencyResponseLocationTO {
  std::optional<AddressTO> address{};
  std::optional<std::string> addressEntityName{};
  std::optional<std::string> alternateId{};
  std::optional<std::string> callbackNumber{};
  std::optional<Uuid> companyId{};
  std::optional<std::string> companyName{};
  std::optional<Uuid> deviceUserId{};
  std::optional<ElinTO> elin{};
  std::optional<GeoCoordsTO> geoCoords{};
  std::optional<Uuid> heldDeviceId{};
  std::optional<std::string> htmlLinkName{};
  std::optional<std::string> htmlLinkUrl{};
  std::optional<Uuid> _id{};
  std::optional<std::string> info{};
  std::optional<std::string> name{};
  std::optional<GeoCoordsTO> normalizedGeoCoords{};
  std::optional<bool> orgNameOverriddenByBuilding{};
  std::optional<std::string> orgNameOverride{};
  std::optional<std::string> origin{};
  std::optional<std::string> originId{};
  std::optional<Uuid> parentId{};
  std::optional<bool> personal{};
  std::optional<std::string> supplementalData{};

  static constexpr std::string_view typeName = "EmergencyResponseLocationTO";
  static constexpr auto fields() {
    return std::tuple{
        field("address", &EmergencyResponseLocationTO::address),
        field("addressEntityName", &EmergencyResponseLocationTO::addressEntityName),
        field("alternateId", &EmergencyResponseLocationTO::alternateId),
        field("callbackNumber", &EmergencyResponseLocationTO::callbackNumber),
        field("companyId", &EmergencyResponseLocationTO::companyId),
        field("companyName", &EmergencyResponseLocationTO::companyName),
        field("deviceUserId", &EmergencyResponseLocationTO::deviceUserId),
        field("elin", &EmergencyResponseLocationTO::elin),
        field("geoCoords", &EmergencyResponseLocationTO::geoCoords),
        field("heldDeviceId", &EmergencyResponseLocationTO::heldDeviceId),
        field("htmlLinkName", &EmergencyResponseLocationTO::htmlLinkName),
        field("htmlLinkUrl", &EmergencyResponseLocationTO::htmlLinkUrl),
        renamedField("id", "_id", &EmergencyResponseLocationTO::_id),
        field("info", &EmergencyResponseLocationTO::info),
        field("name", &EmergencyResponseLocationTO::name),
        field("normalizedGeoCoords", &EmergencyResponseLocationTO::normalizedGeoCoords),
        field("orgNameOverriddenByBuilding",
              &EmergencyResponseLocationTO::orgNameOverriddenByBuilding),
        field("orgNameOverride", &EmergencyResponseLocationTO::orgNameOverride),
        field("origin", &EmergencyResponseLocationTO::origin),
        field("originId", &EmergencyResponseLocationTO::originId),
        field("parentId", &EmergencyResponseLocationTO::parentId),
        field("personal", &EmergencyResponseLocationTO::personal),
        field("supplementalData", &EmergencyResponseLocationTO::supplementalData)};
  }
};

}  // namespace kestro
