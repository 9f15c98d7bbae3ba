/*
 * Holds a civic address as a plain record in which every member is optional and starts as nullopt.
 * The static typeName and the constexpr fields() tuple describe the record to the record coding.
 * Each entry pairs a name with a member pointer, in the same alphabetical order as the members.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/Uuid.h"

namespace kestro {

// The civic address of an emergency response location.
struct AddressTO {
  std::optional<std::string> backendProvider{};
  std::optional<std::string> city{};
  std::optional<Uuid> companyId{};
  std::optional<std::string> country{};
  std::optional<std::string> county{};
  std::optional<std::string> deliveryPoint{};
  std::optional<std::string> deliveryPointBarcode{};
  std::optional<std::string> deliveryPointCheckDigit{};
  std::optional<std::string> houseNumber{};
  std::optional<std::string> houseNumberExtension{};
  // Declared as _id; its entry in fields() uses renamedField with "id" and "_id" rather than
  // field.
  std::optional<Uuid> _id{};
  // Latitude and longitude are plain doubles, with no range enforced here.
  std::optional<double> latitude{};
  std::optional<std::string> levelOfService{};
  std::optional<double> longitude{};
  std::optional<std::string> msagValid{};
  std::optional<std::string> normalizedAddress{};
  std::optional<std::string> plus4Code{};
  std::optional<std::string> postDirectional{};
  std::optional<std::string> prefixDirectional{};
  std::optional<std::string> psapName{};
  std::optional<std::string> psapUri{};
  std::optional<std::string> state{};
  std::optional<std::string> streetName{};
  std::optional<std::string> streetType{};
  std::optional<std::string> supplementalData{};
  std::optional<std::string> unitNumber{};
  std::optional<std::string> zipCode{};

  static constexpr std::string_view typeName = "AddressTO";
  // Builds a new tuple on each call; being constexpr, it can be walked at compile time. A member
  // without an entry here is not described to the coding.
  static constexpr auto fields() {
    return std::tuple{field("backendProvider", &AddressTO::backendProvider),
                      field("city", &AddressTO::city),
                      field("companyId", &AddressTO::companyId),
                      field("country", &AddressTO::country),
                      field("county", &AddressTO::county),
                      field("deliveryPoint", &AddressTO::deliveryPoint),
                      field("deliveryPointBarcode", &AddressTO::deliveryPointBarcode),
                      field("deliveryPointCheckDigit", &AddressTO::deliveryPointCheckDigit),
                      field("houseNumber", &AddressTO::houseNumber),
                      field("houseNumberExtension", &AddressTO::houseNumberExtension),
                      renamedField("id", "_id", &AddressTO::_id),
                      field("latitude", &AddressTO::latitude),
                      field("levelOfService", &AddressTO::levelOfService),
                      field("longitude", &AddressTO::longitude),
                      field("msagValid", &AddressTO::msagValid),
                      field("normalizedAddress", &AddressTO::normalizedAddress),
                      field("plus4Code", &AddressTO::plus4Code),
                      field("postDirectional", &AddressTO::postDirectional),
                      field("prefixDirectional", &AddressTO::prefixDirectional),
                      field("psapName", &AddressTO::psapName),
                      field("psapUri", &AddressTO::psapUri),
                      field("state", &AddressTO::state),
                      field("streetName", &AddressTO::streetName),
                      field("streetType", &AddressTO::streetType),
                      field("supplementalData", &AddressTO::supplementalData),
                      field("unitNumber", &AddressTO::unitNumber),
                      field("zipCode", &AddressTO::zipCode)};
  }
};

}  // namespace kestro
