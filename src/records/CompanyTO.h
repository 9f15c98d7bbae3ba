/*
 * Holds a company's settings. Its three plain bool members have no absent state, so reading fails
 * whenever one of those keys is missing or null. The underscore members go through renamedField
 * and the two secret ones through secretField. Masking applies only in dumps, and toJson writes
 * every present value in full.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/Uuid.h"

namespace kestro {

// The company of a user profile or device user. Its three required Booleans can make
// a whole authentication answer unreadable. Tokens and keys are masked in log dumps.
struct CompanyTO {
  std::optional<bool> alternateDeviceUserID{};
  // Required: a missing key fails with "No value associated with key", and the coding path ends in
  // this key.
  bool callRecordingEnabled = false;
  std::optional<std::string> _description{};
  std::optional<std::string> externalOrgId{};
  std::optional<bool> hasSubtenants{};
  // Read with the strict 8-4-4-4-12 rule, so a malformed id fails the whole company.
  std::optional<Uuid> _id{};
  // Sent in full by toJson; only dumps mask it, and an absent value still shows as nil.
  std::optional<std::string> informacastToken{};
  bool managerDataSync = false;
  std::optional<std::string> managerDataSyncKey{};
  std::optional<std::string> name{};
  std::optional<Uuid> parentId{};
  bool requireLocationInfo = false;
  std::optional<Uuid> serviceProviderId{};
  std::optional<bool> usageBasedLicensing{};

  static constexpr std::string_view typeName = "CompanyTO";
  static constexpr auto fields() {
    return std::tuple{field("alternateDeviceUserID", &CompanyTO::alternateDeviceUserID),
                      field("callRecordingEnabled", &CompanyTO::callRecordingEnabled),
                      renamedField("description", "_description", &CompanyTO::_description),
                      field("externalOrgId", &CompanyTO::externalOrgId),
                      field("hasSubtenants", &CompanyTO::hasSubtenants),
                      renamedField("id", "_id", &CompanyTO::_id),
                      secretField("informacastToken", &CompanyTO::informacastToken),
                      field("managerDataSync", &CompanyTO::managerDataSync),
                      secretField("managerDataSyncKey", &CompanyTO::managerDataSyncKey),
                      field("name", &CompanyTO::name),
                      field("parentId", &CompanyTO::parentId),
                      field("requireLocationInfo", &CompanyTO::requireLocationInfo),
                      field("serviceProviderId", &CompanyTO::serviceProviderId),
                      field("usageBasedLicensing", &CompanyTO::usageBasedLicensing)};
  }
};

}  // namespace kestro
