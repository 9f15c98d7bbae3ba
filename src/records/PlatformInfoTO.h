#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// The description of this computer carried by the registration and device login bodies.
struct PlatformInfoTO {
  enum class PlatformType { pc, mobile, web, heldPlus };

  std::optional<std::string> hostName{};
  std::optional<std::string> macAddress{};
  std::optional<std::string> model{};
  std::optional<std::string> os{};
  std::optional<std::string> osVersion{};
  std::optional<PlatformType> type{};

  static constexpr std::string_view typeName = "PlatformInfoTO";
  static constexpr auto fields() {
    return std::tuple{field("hostName", &PlatformInfoTO::hostName),
                      field("macAddress", &PlatformInfoTO::macAddress),
                      field("model", &PlatformInfoTO::model),
                      field("os", &PlatformInfoTO::os),
                      field("osVersion", &PlatformInfoTO::osVersion),
                      field("type", &PlatformInfoTO::type)};
  }
};

template <>
struct EnumCases<PlatformInfoTO::PlatformType> {
  static constexpr std::array<EnumCase<PlatformInfoTO::PlatformType>, 4> all{{
      {PlatformInfoTO::PlatformType::pc, "pc", "PC"},
      {PlatformInfoTO::PlatformType::mobile, "mobile", "MOBILE"},
      {PlatformInfoTO::PlatformType::web, "web", "WEB"},
      {PlatformInfoTO::PlatformType::heldPlus, "heldPlus", "HELD_PLUS"},
  }};
};

}  // namespace kestro
