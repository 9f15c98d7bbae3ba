#pragma once

#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// A login body with user name and password; declared for completeness, never built.
struct LoginTO {
  std::string password{};
  std::string username{};

  static constexpr std::string_view typeName = "LoginTO";
  static constexpr auto fields() {
    return std::tuple{secretField("password", &LoginTO::password),
                      field("username", &LoginTO::username)};
  }
};

}  // namespace kestro
