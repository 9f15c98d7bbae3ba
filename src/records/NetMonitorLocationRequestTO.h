#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/Coding.h"
#include "records/Field.h"
#include "records/NetworkInterfaceTO.h"
#include "records/SsidTO.h"
#include "records/Uuid.h"

namespace kestro {

// The body of the location discovery (NetDisco) request.
struct NetMonitorLocationRequestTO {
  std::optional<std::vector<NetworkInterfaceTO>> device{};  // singular name, an array
  std::optional<Uuid> deviceId{};
  std::optional<std::vector<SsidTO>> ssidList{};
  std::optional<std::string> gatewayMac{};

  // Appends an interface record, creating the array when it is absent.
  void addDevice(NetworkInterfaceTO interface);

  static constexpr std::string_view typeName = "NetMonitorLocationRequestTO";
  static constexpr auto fields() {
    return std::tuple{field("device", &NetMonitorLocationRequestTO::device),
                      field("deviceId", &NetMonitorLocationRequestTO::deviceId),
                      field("ssidList", &NetMonitorLocationRequestTO::ssidList),
                      field("gatewayMac", &NetMonitorLocationRequestTO::gatewayMac)};
  }
};

}  // namespace kestro
