#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// A pair of coordinates with a country, held as received.
struct GeoCoordsTO {
  std::optional<std::string> country{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};

  static constexpr std::string_view typeName = "GeoCoordsTO";
  static constexpr auto fields() {
    return std::tuple{field("country", &GeoCoordsTO::country),
                      field("latitude", &GeoCoordsTO::latitude),
                      field("longitude", &GeoCoordsTO::longitude)};
  }
};

}  // namespace kestro
