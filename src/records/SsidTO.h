#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// Signal quality rule: 0 below -99 dBm, 2 x RSSI + 200 from -99 to -51, 100 from -50 up.
int signalQuality(long long rssi);
// The quality as unsigned decimal text: -62 gives "76".
std::string signalQualityText(long long rssi);

// One scanned Wi-Fi access point: its network name and BSSID -> signal quality text.
struct SsidTO {
  std::optional<std::string> ssidName{};
  std::optional<std::map<std::string, std::string>> bssidsAndSignalStrength{};

  // Sets the name and stores the quality text of `rssi` under `bssid`, replacing an earlier one.
  void addBssid(std::string ssid, std::string bssid, long long rssi);

  static constexpr std::string_view typeName = "SsidTO";
  static constexpr auto fields() {
    return std::tuple{field("ssidName", &SsidTO::ssidName),
                      field("bssidsAndSignalStrength", &SsidTO::bssidsAndSignalStrength)};
  }
};

}  // namespace kestro
