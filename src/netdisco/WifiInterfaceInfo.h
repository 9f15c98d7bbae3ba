#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro {

// One BSS from the Wi-Fi interface's cached scan.
struct ScannedBss {
  std::optional<std::string> ssid;  // absent for a hidden network
  std::string bssid;
  std::optional<int> rssi;  // dBm, absent when the driver reports no signal
  bool associated = false;
};

// What a refresh needs of the Wi-Fi interface.
struct WifiInterfaceInfo {
  std::string name;
  std::string hardwareAddress;                  // empty when not reported
  std::optional<std::string> bssid;             // absent when not associated
  std::optional<std::vector<ScannedBss>> scan;  // absent when the scan could not be read
};

}  // namespace kestro
