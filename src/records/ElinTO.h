#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Date.h"
#include "records/Field.h"

namespace kestro {

// An ELIN (emergency location identification number) as the server returns it.
struct ElinTO {
  std::optional<std::string> message{};
  std::optional<std::string> originId{};
  std::optional<std::string> phoneNumber{};
  std::optional<std::string> status{};
  std::optional<Date> time{};

  static constexpr std::string_view typeName = "ElinTO";
  static constexpr auto fields() {
    return std::tuple{field("message", &ElinTO::message), field("originId", &ElinTO::originId),
                      field("phoneNumber", &ElinTO::phoneNumber), field("status", &ElinTO::status),
                      field("time", &ElinTO::time)};
  }
};

}  // namespace kestro
