/*
 * Declares the user profile record the server returns, nesting company and role records. fields()
 * pairs each member with its name for the record coding. Only email and role are held without an
 * optional wrapper. The two underscored members are listed with renamedField(), which pairs them
 * with "description" and "id".
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/CompanyTO.h"
#include "records/Field.h"
#include "records/UserRoleTO.h"
#include "records/Uuid.h"

namespace kestro {

// The server's profile of the user behind an authentication.
struct UserProfileTO {
  std::optional<CompanyTO> company{};
  std::optional<std::int64_t> created{};
  std::optional<std::string> _description{};
  std::string email{};
  std::optional<std::string> firstName{};
  std::optional<Uuid> _id{};
  std::optional<std::int64_t> lastLogin{};
  std::optional<std::string> lastName{};
  std::optional<bool> lockoutStatus{};
  std::optional<std::int64_t> modified{};
  // Default-constructed: an empty name and no text until decoding fills it.
  UserRoleTO role;

  static constexpr std::string_view typeName = "UserProfileTO";
  static constexpr auto fields() {
    // The members appear here in the same order as they are declared; only description and id use
    // renamedField().
    return std::tuple{field("company", &UserProfileTO::company),
                      field("created", &UserProfileTO::created),
                      renamedField("description", "_description", &UserProfileTO::_description),
                      field("email", &UserProfileTO::email),
                      field("firstName", &UserProfileTO::firstName),
                      renamedField("id", "_id", &UserProfileTO::_id),
                      field("lastLogin", &UserProfileTO::lastLogin),
                      field("lastName", &UserProfileTO::lastName),
                      field("lockoutStatus", &UserProfileTO::lockoutStatus),
                      field("modified", &UserProfileTO::modified),
                      field("role", &UserProfileTO::role)};
  }
};

}  // namespace kestro
