#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "netdisco/WifiInterfaceInfo.h"
#include "records/NetworkInterfaceTO.h"
#include "records/SsidTO.h"

namespace kestro {

class KestroLogger;

// The picture of the computer's network surroundings at one moment. The shared snapshot lives
// on the main thread and is only touched there; that is what keeps each operation whole, without
// a lock held across a refresh.
class NetworkData {
public:
  // Where a refresh reads from; the defaults ask the kernel (nl80211, rtnetlink).
  struct Sources {
    std::function<std::optional<WifiInterfaceInfo>()> wifiInterface;
    std::function<std::optional<std::string>()> gatewayMac;
    std::function<std::vector<std::string>()> activeInterfaceAddresses;
    // Whether the named link is up with its carrier; unset counts as no.
    std::function<bool(const std::string&)> linkHasCarrier;
    static Sources system();
  };

  // What a refresh is made for. A network change starts a new LLDP search, so its refresh clears
  // the switch ids; a location update keeps them while the wired link they were read on is still
  // up with its carrier (Wi-Fi scans would otherwise drop a docked laptop's switch).
  enum class Refresh { networkChange, locationUpdate };

  static NetworkData& shared();

  NetworkData();

  KestroLogger& logger() const { return *logger_; }

  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  const std::optional<std::string>& bssid() const { return bssid_; }
  void setBssid(std::optional<std::string> v) { bssid_ = std::move(v); }
  const std::optional<std::string>& chassisId() const { return chassisId_; }
  void setChassisId(std::optional<std::string> v) { chassisId_ = std::move(v); }
  const std::optional<std::string>& portId() const { return portId_; }
  void setPortId(std::optional<std::string> v) { portId_ = std::move(v); }
  // The interface on which chassisId and portId were read.
  const std::optional<std::string>& lldpInterface() const { return lldpInterface_; }
  // The result of an LLDP search on `interface`.
  void setLldp(const std::string& interface, std::string chassis, std::string port);
  const std::vector<SsidTO>& ssidList() const { return ssidList_; }
  void setSsidList(std::vector<SsidTO> v) { ssidList_ = std::move(v); }
  const std::set<std::string>& macList() const { return macList_; }
  std::set<std::string>& macList() { return macList_; }
  void setMacList(std::set<std::string> v) { macList_ = std::move(v); }
  const std::set<std::string>& ipList() const { return ipList_; }
  std::set<std::string>& ipList() { return ipList_; }
  void setIpList(std::set<std::string> v) { ipList_ = std::move(v); }
  const std::optional<std::string>& gatewayMac() const { return gatewayMac_; }
  void setGatewayMac(std::optional<std::string> v) { gatewayMac_ = std::move(v); }

  std::string description(bool includeSsids = true) const;
  // A new snapshot with only what the comparison looks at: bssid, gatewayMac, chassisId,
  // portId, macList and ipList.
  NetworkData copy() const;
  void reset();
  bool isEmpty() const;
  void addSsid(const std::string& name, const std::string& bssid, std::int64_t rssi);
  NetworkInterfaceTO toNetworkInterfaceTO() const;

  // `other` is absent (null) before the first report.
  bool equalsLldp(const NetworkData* other) const;
  bool equals(const NetworkData* other) const;

  void populate(Refresh why = Refresh::networkChange);
  void populate(const Sources& sources, Refresh why = Refresh::networkChange);

private:
  KestroLogger* logger_;
  std::optional<std::string> name_;
  std::optional<std::string> bssid_;
  std::optional<std::string> chassisId_;
  std::optional<std::string> portId_;
  std::optional<std::string> lldpInterface_;
  std::vector<SsidTO> ssidList_;
  std::set<std::string> macList_;
  std::set<std::string> ipList_;
  std::optional<std::string> gatewayMac_;
};

}  // namespace kestro
