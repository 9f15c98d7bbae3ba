#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// One interface address of the location discovery request.
struct IpAddressTO {
  enum class Version { v4, v6 };

  std::optional<std::string> ip{};
  std::optional<Version> version{};

  IpAddressTO() = default;
  IpAddressTO(std::optional<std::string> ip, std::optional<Version> version)
      : ip(std::move(ip)), version(version) {}
  // `ip` is the text; `version` follows the address version rule.
  explicit IpAddressTO(std::string address);

  // Address version rule: v4 for an IPv4 address text, else v6 for an IPv6 address text
  // (a zone such as %eth0 allowed), else none.
  static std::optional<Version> versionOf(std::string_view address);

  static constexpr std::string_view typeName = "IpAddressTO";
  static constexpr auto fields() {
    return std::tuple{field("ip", &IpAddressTO::ip), field("version", &IpAddressTO::version)};
  }
};

template <>
struct EnumCases<IpAddressTO::Version> {
  static constexpr std::array<EnumCase<IpAddressTO::Version>, 2> all{{
      {IpAddressTO::Version::v4, "v4", "V4"},
      {IpAddressTO::Version::v6, "v6", "V6"},
  }};
};

}  // namespace kestro
