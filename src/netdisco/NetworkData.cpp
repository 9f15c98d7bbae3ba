/*
 * Holds one snapshot of the Wi-Fi name and BSSID, the switch chassis and port ids, the gateway
 * MAC, the scanned SSIDs, and the local MAC and IP sets. populate refills it from pluggable
 * Sources, resetting every field first and then restoring the LLDP ids when they are kept. copy
 * keeps only the fields that equals reads, so a saved copy can be compared with the next refresh.
 * equals checks the BSSID, gateway, IPs and MACs case-insensitively, then hands over to
 * equalsLldp. description and toNetworkInterfaceTO render the same fields for the log and for the
 * report record.
 */
#include "netdisco/NetworkData.h"

#include "logging/KestroLogger.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/ShellUtils.h"
#include "netdisco/linux/Nl80211.h"
#include "records/IpAddressTO.h"
#include "records/LldpTO.h"
#include "records/OptionalForm.h"
#include "records/StringHelpers.h"

namespace kestro {

namespace {

// An absent field prints as "N/A".
std::string valueOrNa(const std::optional<std::string>& v) {
  return v ? *v : "N/A";
}

std::string describeStringSet(const std::string& label, const std::set<std::string>& set) {
  std::string text = "\n" + label + ": ";
  if (set.empty()) return text + "<empty>";
  text += "[";
  bool first = true;
  for (const auto& s : set) {
    if (!first) text += ", ";
    text += s;
    first = false;
  }
  return text + "]";
}

// The platform's rendering of a text-to-text map: ["key": "value", ...].
std::string describeMap(const std::map<std::string, std::string>& map) {
  std::string text = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) text += ", ";
    text += quotedText(key) + ": " + quotedText(value);
    first = false;
  }
  return text + "]";
}

// Tries an exact lookup in the set first, then a linear case-insensitive scan, so "AA:BB" matches
// a stored "aa:bb".
bool containsIgnoringCase(const std::string& text, const std::set<std::string>& set) {
  if (set.count(text)) return true;
  for (const auto& s : set) {
    if (equalsIgnoreCase(text, s)) return true;
  }
  return false;
}

}  // namespace

// Fills the readers in the field order of Sources: Wi-Fi interface, gateway MAC, active addresses,
// carrier check.
NetworkData::Sources NetworkData::Sources::system() {
  return {linuxnet::readWifiInterface, getGateWayMacAddress, listActiveInterfaceAddresses,
          kestro::linkHasCarrier};
}

NetworkData& NetworkData::shared() {
  static NetworkData instance;
  return instance;
}

// Every instance, copies included, logs through the one shared logger.
NetworkData::NetworkData() : logger_(&KestroLogger::shared()) {}

std::string NetworkData::description(bool includeSsids) const {
  std::string text = "NetworkData{";
  text += "\nname: " + valueOrNa(name_);
  text += "\nbssid: " + valueOrNa(bssid_);
  text += "\nchassisId: " + valueOrNa(chassisId_);
  text += "\nportId: " + valueOrNa(portId_);
  text += "\ngatewayMac: " + valueOrNa(gatewayMac_);
  // equals passes false here, which keeps the possibly long scan list out of every comparison log
  // line.
  if (includeSsids) {
    text += "\nssidList: ";
    if (ssidList_.empty()) {
      text += "<empty>";
    } else {
      text += "[";
      for (std::size_t i = 0; i < ssidList_.size(); ++i) {
        if (i) text += ", ";
        const SsidTO& s = ssidList_[i];
        text +=
            s.ssidName.value_or("") + ": (" +
            describeMap(s.bssidsAndSignalStrength.value_or(std::map<std::string, std::string>{})) +
            ")";
      }
      text += "]";
    }
  }
  text += describeStringSet("macList", macList_);
  text += describeStringSet("ipList", ipList_);
  return text + "\n}";
}

// name_, ssidList_ and lldpInterface_ stay empty in the copy. As a result, a locationUpdate
// populate on a copy never keeps its LLDP ids, because keepLldp needs lldpInterface_.
NetworkData NetworkData::copy() const {
  NetworkData c;
  c.bssid_ = bssid_;
  c.gatewayMac_ = gatewayMac_;
  c.chassisId_ = chassisId_;
  c.portId_ = portId_;
  c.macList_ = macList_;
  c.ipList_ = ipList_;
  return c;
}

// Records the interface together with the ids, so that a later locationUpdate can check that same
// link's carrier before keeping them.
void NetworkData::setLldp(const std::string& interface, std::string chassis, std::string port) {
  chassisId_ = std::move(chassis);
  portId_ = std::move(port);
  lldpInterface_ = interface;
}

void NetworkData::reset() {
  name_.reset();
  bssid_.reset();
  chassisId_.reset();
  portId_.reset();
  lldpInterface_.reset();
  gatewayMac_.reset();
  ssidList_.clear();
  macList_.clear();
  ipList_.clear();
}

// lldpInterface_ is not consulted, so a snapshot that holds only it still counts as empty.
bool NetworkData::isEmpty() const {
  return !name_ && !bssid_ && !gatewayMac_ && !chassisId_ && !portId_ && ssidList_.empty() &&
         macList_.empty() && ipList_.empty();
}

void NetworkData::addSsid(const std::string& name, const std::string& bssid, std::int64_t rssi) {
  // Each call adds a separate entry, so one name seen on two access points becomes two entries,
  // each holding a single BSSID-to-quality pair.
  SsidTO ssid;
  ssid.ssidName = name;
  ssid.bssidsAndSignalStrength =
      std::map<std::string, std::string>{{bssid, signalQualityText(rssi)}};
  ssidList_.push_back(std::move(ssid));
}

NetworkInterfaceTO NetworkData::toNetworkInterfaceTO() const {
  NetworkInterfaceTO to;
  // Empty sets stay absent in the record instead of becoming empty arrays.
  if (!ipList_.empty()) {
    to.ipList.emplace();
    for (const auto& ip : ipList_) to.ipList->push_back(IpAddressTO(ip));
  }
  if (!macList_.empty()) to.macList = std::vector<std::string>(macList_.begin(), macList_.end());
  to.bssid = bssid_;
  // LLDP goes into the record only when both ids are known; a lone chassis or port id is dropped.
  if (chassisId_ && portId_) {
    LldpTO lldp;
    lldp.chassisID = chassisId_;
    lldp.portID = portId_;
    to.lldpSet = std::vector<LldpTO>{lldp};
  }
  to.name = name_;
  return to;
}

bool NetworkData::equals(const NetworkData* other) const {
  constexpr char label[] = "equals(_:)";
  // A null other, which is the case before the first report, always counts as changed.
  if (!other) return false;
  KLOG_DEBUG(label,
             "NetData comparison " + description(false) + " and " + other->description(false));
  if (!equalsIgnoreCase(bssid_, other->bssid_)) {
    KLOG_DEBUG(label,
               "BSSID changed " + optionalForm(bssid_) + " != " + optionalForm(other->bssid_));
    return false;
  }
  if (!equalsIgnoreCase(gatewayMac_, other->gatewayMac_)) {
    KLOG_DEBUG(label, "Gateway Mac changed " + optionalForm(gatewayMac_) +
                          " != " + optionalForm(other->gatewayMac_));
    return false;
  }
  // Sizes are compared first. With equal sizes, each IP must find a case-insensitive match in the
  // other set, which makes the sets equal up to case.
  if (ipList_.size() != other->ipList_.size()) {
    KLOG_DEBUG(label, "IP list size changed " + std::to_string(ipList_.size()) +
                          " != " + std::to_string(other->ipList_.size()));
    return false;
  }
  for (const auto& ip : ipList_) {
    if (!containsIgnoringCase(ip, other->ipList_)) {
      KLOG_DEBUG(label, "IP changed " + ip);
      return false;
    }
  }
  if (macList_.size() != other->macList_.size()) {
    KLOG_DEBUG(label, "MAC list size changed " + std::to_string(macList_.size()) +
                          " != " + std::to_string(other->macList_.size()));
    return false;
  }
  for (const auto& mac : macList_) {
    if (!containsIgnoringCase(mac, other->macList_)) {
      KLOG_DEBUG(label, "MAC changed " + mac);
      return false;
    }
  }
  return equalsLldp(other);
}

bool NetworkData::equalsLldp(const NetworkData* other) const {
  constexpr char label[] = "equalsLldp(_:)";
  if (!other) return false;
  if (!equalsIgnoreCase(chassisId_, other->chassisId_)) {
    KLOG_DEBUG(label, "Chassis ID changed " + optionalForm(chassisId_) +
                          " != " + optionalForm(other->chassisId_));
    return false;
  }
  if (!equalsIgnoreCase(portId_, other->portId_)) {
    KLOG_DEBUG(label,
               "Port ID changed " + optionalForm(portId_) + " != " + optionalForm(other->portId_));
    return false;
  }
  return true;
}

void NetworkData::populate(Refresh why) {
  populate(Sources::system(), why);
}

void NetworkData::populate(const Sources& sources, Refresh why) {
  constexpr char label[] = "populate()";
  // The switch stays known only while the link it answered on has not been unplugged: a new
  // link is searched anew by the network change that brought it.
  const bool keepLldp = why == Refresh::locationUpdate && lldpInterface_ && chassisId_ && portId_ &&
                        sources.linkHasCarrier && sources.linkHasCarrier(*lldpInterface_);
  // The kept ids are copied out here because reset() below wipes the members; restoreLldp moves
  // them back. For example, after LLDP was found on eth0, a locationUpdate keeps the ids only if
  // linkHasCarrier("eth0") is true. A networkChange, or an unset carrier source, always drops
  // them.
  std::optional<std::string> chassis, port, interface;
  if (keepLldp) {
    KLOG_DEBUG(label, "Keeping the LLDP data of " + *lldpInterface_ + ", its link is still up");
    chassis = chassisId_;
    port = portId_;
    interface = lldpInterface_;
  }
  const auto restoreLldp = [&] {
    chassisId_ = std::move(chassis);
    portId_ = std::move(port);
    lldpInterface_ = std::move(interface);
  };
  auto wifi = sources.wifiInterface();
  if (!wifi) {
    KLOG_WARN(label, "Cannot capture WiFi data, interface not available");
    // A wired computer still moves: keeping the old snapshot would report the last switch's
    // chassis and port, and the old gateway, from a new place. Only the Wi-Fi fields stay absent.
    reset();
    restoreLldp();
    gatewayMac_ = sources.gatewayMac();
    for (const auto& address : sources.activeInterfaceAddresses()) ipList_.insert(address);
    return;
  }
  KLOG_INFO(label, "Scanning for WiFi networks...");
  // Both branches reset and then restore in this order; restoring before the reset would erase the
  // kept ids again.
  reset();
  restoreLldp();
  name_ = wifi->name;
  bssid_ = wifi->bssid;
  gatewayMac_ = sources.gatewayMac();
  // Only the Wi-Fi adapter's own address enters macList_; on the wired branch above, the set stays
  // empty.
  if (!wifi->hardwareAddress.empty()) macList_.insert(wifi->hardwareAddress);
  if (wifi->scan) {
    for (const auto& bss : *wifi->scan) {
      // A hidden network has no name; a BSS without a signal reading has no quality to send.
      if (bss.ssid && !bss.bssid.empty() && bss.rssi) addSsid(*bss.ssid, bss.bssid, *bss.rssi);
    }
  }
  // The addresses go into a set, so an address reported twice is stored once.
  for (const auto& address : sources.activeInterfaceAddresses()) ipList_.insert(address);
}

}  // namespace kestro
