#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "netdisco/WifiInterfaceInfo.h"

struct nl_msg;
struct nl_sock;

namespace kestro::linuxnet {

// A wireless interface from an NL80211_CMD_GET_INTERFACE answer.
struct WirelessInterface {
  int ifindex = 0;
  std::string name;
  std::string hardwareAddress;  // lower-case colon hex, empty when not reported
};

using kestro::ScannedBss;
using kestro::WifiInterfaceInfo;

// Parsing of single nl80211 messages; a message lacking what is needed gives nothing.
std::optional<WirelessInterface> parseInterfaceMessage(nl_msg* msg);
std::optional<ScannedBss> parseScanMessage(nl_msg* msg);

// An SSID's raw bytes as text: valid UTF-8 stays as it is; every byte that is not part of a
// valid UTF-8 sequence is written as \xNN (lower-case hex) so the text stays UTF-8 and keeps the
// bytes recognisable. Empty or all-NUL SSIDs (hidden networks) give nothing.
std::optional<std::string> ssidText(const unsigned char* bytes, std::size_t size);

class Nl80211 {
public:
  // Nothing when the kernel has no nl80211 family (no wireless driver loaded).
  static std::unique_ptr<Nl80211> open();
  ~Nl80211();
  Nl80211(const Nl80211&) = delete;
  Nl80211& operator=(const Nl80211&) = delete;

  bool interfaces(std::vector<WirelessInterface>& out);
  bool scan(int ifindex, std::vector<ScannedBss>& out);

private:
  Nl80211(nl_sock* sock, int family) : sock_(sock), family_(family) {}
  bool dump(std::uint8_t cmd, int ifindex, int (*cb)(nl_msg*, void*), void* arg);
  nl_sock* sock_;
  int family_;
};

// The first wireless interface, preferring one that is associated, with its cached scan.
// Nothing when there is no nl80211 family or no wireless interface.
std::optional<WifiInterfaceInfo> readWifiInterface();

// Interface indexes of the wireless links in this network namespace.
std::set<int> wirelessInterfaceIndexes();

}  // namespace kestro::linuxnet
