/*
 * Turns an RSSI into a 0 to 100 quality, stores its text per BSSID in an SsidTO, and instantiates
 * the SsidTO record coding.
 */
#include "records/SsidTO.h"

#include "records/CodingImpl.h"

namespace kestro {

int signalQuality(long long rssi) {
  if (rssi < -99) return 0;
  // Linear in between: -99 gives 2, -62 gives 76, -51 gives 98.
  if (rssi < -50) return static_cast<int>(2 * rssi + 200);
  return 100;
}

std::string signalQualityText(long long rssi) {
  return std::to_string(signalQuality(rssi));
}

void SsidTO::addBssid(std::string ssid, std::string bssid, long long rssi) {
  ssidName = std::move(ssid);
  // The map stays absent until the first BSSID is added.
  if (!bssidsAndSignalStrength) bssidsAndSignalStrength.emplace();
  (*bssidsAndSignalStrength)[std::move(bssid)] = signalQualityText(rssi);
}

}  // namespace kestro

KESTRO_RECORD_CODING(kestro::SsidTO);
