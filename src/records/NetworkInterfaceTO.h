#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/IpAddressTO.h"
#include "records/LldpTO.h"

namespace kestro {

// One network interface of the location discovery request.
struct NetworkInterfaceTO {
  std::optional<std::vector<IpAddressTO>> ipList{};
  std::optional<std::vector<std::string>> macList{};
  std::optional<std::string> bssid{};
  std::optional<std::vector<LldpTO>> lldpSet{};  // an array: order kept, repeats allowed
  std::optional<std::string> name{};

  // Each appends, creating the array when it is absent.
  void addIp(std::string address);  // IpAddressTO(address): version by the address rule
  void addMac(std::string mac);
  void addLldp(std::string chassisId, std::string portId);  // texts kept unchanged
  void appendLldp(LldpTO lldp);
  // Base64 of the UTF-8 bytes of the two texts.
  void addEncodedLldp(std::string_view chassisId, std::string_view portId);

  static constexpr std::string_view typeName = "NetworkInterfaceTO";
  static constexpr auto fields() {
    return std::tuple{
        field("ipList", &NetworkInterfaceTO::ipList),
        field("macList", &NetworkInterfaceTO::macList), field("bssid", &NetworkInterfaceTO::bssid),
        field("lldpSet", &NetworkInterfaceTO::lldpSet), field("name", &NetworkInterfaceTO::name)};
  }
};

}  // namespace kestro
