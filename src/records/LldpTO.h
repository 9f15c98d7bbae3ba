#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// One LLDP neighbour: the whole Chassis ID and Port ID TLVs (header included), each as base64.
struct LldpTO {
  std::optional<std::string> chassisID{};
  std::optional<std::string> portID{};

  // The ID bytes after the TLV header and subtype as lower-case hex; absent when the field is,
  // empty for three bytes or fewer or for a value that is not base64.
  std::optional<std::string> chassisIdHex() const;
  std::optional<std::string> portIdHex() const;

  static constexpr std::string_view typeName = "LldpTO";
  static constexpr auto fields() {
    return std::tuple{field("chassisID", &LldpTO::chassisID), field("portID", &LldpTO::portID)};
  }
};

}  // namespace kestro
