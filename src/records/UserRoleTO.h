/*
 * Declares the role record: a required name and optional text, both listed in fields() for the
 * record coding.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// The role of a user profile.
struct UserRoleTO {
  std::string name{};
  std::optional<std::string> text{};

  static constexpr std::string_view typeName = "UserRoleTO";
  static constexpr auto fields() {
    return std::tuple{field("name", &UserRoleTO::name), field("text", &UserRoleTO::text)};
  }
};

}  // namespace kestro
