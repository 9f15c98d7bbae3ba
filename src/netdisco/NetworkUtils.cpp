/*
 * Gathers network facts for the snapshot and the LLDP search through rtnetlink and nl80211. Each
 * query opens its own rtnetlink handle and returns an empty list or false when anything fails.
 * LLDP discovery picks candidate wired links and checks that this process may run the capture
 * helper. It then starts one capture per link through the shared LldpCapture. The first decoded
 * frame ends the other searches and passes the chassis and port TLVs on as base64. The file also
 * reads the stored wait setting with clamping, and holds the path handler that refreshes
 * NetworkStatusMonitor's flags.
 */
#include "netdisco/NetworkUtils.h"

#include <grp.h>
#include <linux/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "logging/KestroLogger.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "netdisco/linux/LldpCapture.h"
#include "netdisco/linux/Nl80211.h"
#include "netdisco/linux/Rtnetlink.h"
#include "records/Defaults.h"

namespace kestro {

namespace {

constexpr char kFindLldpLabel[] = "findLldpIn(interface:timeout:completed:)";
constexpr char kCaptureTypeName[] = "LldpCapture";
constexpr char kCaptureGroup[] = "kestro_bpf";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// Drops addresses whose link is loopback, down, or missing from the link dump; the rest keep the
// kernel's address order.
std::vector<std::string> listActiveInterfaceAddresses() {
  constexpr char label[] = "listActiveInterfaceAddresses()";
  std::string error;
  std::vector<linuxnet::Link> links;
  std::vector<linuxnet::Address> addresses;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl || !rtnl->links(links, error) || !rtnl->addresses(addresses, error)) {
    KLOG_ERROR(label, error);
    return {};
  }
  std::map<int, const linuxnet::Link*> byIndex;
  for (const auto& l : links) byIndex[l.index] = &l;
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    auto it = byIndex.find(a.ifindex);
    if (it == byIndex.end() || it->second->isLoopback()) continue;
    if (it->second->isUp()) out.push_back(a.text);
  }
  return out;
}

std::vector<std::string> listNetworkInterfaces(bool activeOnly) {
  std::string error;
  std::vector<linuxnet::Link> links;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl || !rtnl->links(links, error)) {
    KLOG_WARN("listNetworkInterfaces(activeOnly:)", "Failed finding network devices");
    return {};
  }
  std::vector<std::string> out;
  std::set<int> wireless;
  bool wirelessRead = false;
  for (const auto& l : links) {
    if (!l.isEthernetType() || l.isLoopback()) continue;
    // The wireless index set is queried lazily: once, and only when some Ethernet-type,
    // non-loopback link exists.
    if (!wirelessRead) {
      wireless = linuxnet::wirelessInterfaceIndexes();
      wirelessRead = true;
    }
    if (wireless.count(l.index)) continue;
    if (activeOnly && !l.isUp()) continue;
    out.push_back(l.name);
  }
  return out;
}

// Picks the links worth an LLDP capture: Ethernet-type, up with carrier, not wireless or loopback,
// and holding a default route, a global address, or a device. Default-route links come first, in
// route order, then the rest in link order. For example, routes on eth1 then eth0 plus an
// addressed usb0 give [eth1, eth0, usb0].
std::vector<std::string> lldpSearchInterfaces(
    const std::vector<linuxnet::Link>& links, const std::vector<linuxnet::Address>& addresses,
    const std::vector<linuxnet::DefaultRoute>& routes, const std::set<int>& wireless,
    const std::function<bool(const std::string&)>& hasDevice) {
  std::set<int> routed, addressed;
  for (const auto& r : routes) routed.insert(r.ifindex);
  for (const auto& a : addresses) {
    if (a.isGlobal()) addressed.insert(a.ifindex);
  }
  std::vector<std::string> out;
  auto add = [&](const linuxnet::Link& l) {
    // Keeps names unique when a link carries several default routes.
    if (std::find(out.begin(), out.end(), l.name) == out.end()) out.push_back(l.name);
  };
  std::vector<const linuxnet::Link*> chosen;
  for (const auto& l : links) {
    if (!l.isEthernetType() || l.isLoopback() || wireless.count(l.index)) continue;
    if (!(l.flags & IFF_UP) || !(l.flags & IFF_LOWER_UP)) continue;
    if (routed.count(l.index) || addressed.count(l.index) || (hasDevice && hasDevice(l.name))) {
      chosen.push_back(&l);
    }
  }
  for (const auto& r : routes) {
    for (const auto* l : chosen) {
      if (l->index == r.ifindex) add(*l);
    }
  }
  for (const auto* l : chosen) add(*l);
  return out;
}

std::vector<std::string> listLldpInterfaces() {
  std::string error;
  std::vector<linuxnet::Link> links;
  std::vector<linuxnet::Address> addresses;
  std::vector<linuxnet::DefaultRoute> routes;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl || !rtnl->links(links, error) || !rtnl->addresses(addresses, error) ||
      !rtnl->defaultRoutes(routes, error)) {
    KLOG_WARN("listLldpInterfaces()", "Failed finding network devices: " + error);
    return {};
  }
  return lldpSearchInterfaces(
      links, addresses, routes, linuxnet::wirelessInterfaceIndexes(), [](const std::string& name) {
        // A device entry under sysfs marks a link backed by a device; a failed stat counts as
        // none.
        struct stat st {};
        return stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
      });
}

bool linkHasCarrier(const std::string& name) {
  std::string error;
  std::vector<linuxnet::Link> links;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl || !rtnl->links(links, error)) {
    KLOG_WARN("linkHasCarrier(_:)", error);
    return false;
  }
  for (const auto& l : links) {
    // Requires both the administrative up flag and carrier; an unknown name or a failed query
    // answers false.
    if (l.name == name) return (l.flags & IFF_UP) && (l.flags & IFF_LOWER_UP);
  }
  return false;
}

// Matches substrings, so a name such as "tun0" or "ppp1", or a kind "ipsec", counts as a VPN.
bool keysIndicateVpn(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    for (const char* marker : {"tap", "tun", "ppp", "ipsec"}) {
      if (key.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

bool isVpnConnected() {
  std::string error;
  std::vector<linuxnet::Link> links;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl || !rtnl->links(links, error)) return false;
  std::vector<std::string> keys;
  for (const auto& l : links) {
    // Only up links are looked at, and a failed query reports no VPN.
    if (!l.isUp()) continue;
    keys.push_back(l.name);
    if (!l.kind.empty()) keys.push_back(l.kind);
  }
  return keysIndicateVpn(keys);
}

ProcessCredentials ProcessCredentials::current() {
  // Uses the effective ids, since executeRefusal compares them with the file's owner and group.
  ProcessCredentials who{geteuid(), getegid(), {}};
  // The first call sizes the supplementary group list and the second fills it; a failure on the
  // second call leaves the list empty.
  int n = getgroups(0, nullptr);
  if (n > 0) {
    who.groups.resize(static_cast<std::size_t>(n));
    n = getgroups(n, who.groups.data());
    who.groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return who;
}

// Follows the kernel's execute check in its order: the owner bit alone decides for the owner, the
// group bit for members, and the other bit for everyone else. Returns the reason for refusal, or
// nothing when execution is allowed.
std::optional<std::string> executeRefusal(const struct stat& file, const std::string& groupName,
                                          const ProcessCredentials& who) {
  const mode_t mode = file.st_mode;
  if (who.uid == 0) {
    // Root may run the file when any one of the three execute bits is set.
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return std::nullopt;
    return std::string("the file has no execute permission");
  }
  if (who.uid == file.st_uid) {
    if (mode & S_IXUSR) return std::nullopt;
    return std::string("its owner has no execute permission");
  }
  const bool member = who.gid == file.st_gid || std::find(who.groups.begin(), who.groups.end(),
                                                          file.st_gid) != who.groups.end();
  if (member) {
    if (mode & S_IXGRP) return std::nullopt;
    return "its group " + groupName + " has no execute permission";
  }
  if (mode & S_IXOTH) return std::nullopt;
  // A group joined during this login session counts only from the next one.
  return "this user is not in its group " + groupName + " (after joining it, log in again)";
}

bool isLldpEnabled() {
  return isLldpEnabled(linuxnet::lldpCaptureHelperPath());
}

bool isLldpEnabled(const std::string& helperPath, const ProcessCredentials& who) {
  struct stat st {};
  // A missing helper answers false without logging; only a group without a name is warned about.
  if (access(helperPath.c_str(), F_OK) != 0) return false;
  if (stat(helperPath.c_str(), &st) != 0) return false;
  const group* owner = getgrgid(st.st_gid);
  if (!owner || !owner->gr_name || owner->gr_name[0] == '\0') {
    KLOG_WARN("isLldpEnabled()", "No group found for file " + helperPath);
    return false;
  }
  // Needs both ownership by the capture group and execute rights for this process; an executable
  // helper owned by any other group counts as disabled.
  return std::string(owner->gr_name) == kCaptureGroup && !executeRefusal(st, kCaptureGroup, who);
}

std::int64_t lldpWaitMinutes(const Defaults& store) {
  // Read at every path change and menu build: a value out of range is told once, and again only
  // when another is stored.
  static std::mutex seenMutex;
  // Holds the raw stored value, not the clamped one. Switching between two different out-of-range
  // values therefore warns again.
  static std::optional<std::int64_t> lastSeen;
  const std::int64_t stored = store.integer("lldpTimeput");
  // For example, a stored value below kShortestLldpWait becomes kShortestLldpWait, and the warning
  // fires on the first read only.
  const std::int64_t minutes = std::clamp(stored, kShortestLldpWait, kLongestLldpWait);
  bool changed = false;
  {
    std::lock_guard lock(seenMutex);
    changed = lastSeen != stored;
    lastSeen = stored;
  }
  if (minutes != stored && changed) {
    KLOG_WARN("lldpWaitMinutes()", "Stored LLDP timeout of " + std::to_string(stored) +
                                       " minutes is outside " + std::to_string(kShortestLldpWait) +
                                       " to " + std::to_string(kLongestLldpWait) + ", using " +
                                       std::to_string(minutes));
  }
  return minutes;
}

std::int64_t lldpWaitMinutes() {
  return lldpWaitMinutes(defaults());
}

std::uint64_t findLldpIn(const std::string& interface, std::optional<double> timeout,
                         LldpCompleted completed) {
  KLOG_INFO(kFindLldpLabel, "Searching for LLDP data in " + interface + "...");
  // A frame that comes just after the caller's wait still counts (the margin).
  const double wait =
      std::clamp(timeout.value_or(kLongestLldpWait * 60.0), 0.0, kLongestLldpWait * 60.0);
  // A timeout of 90.4 seconds becomes a 91-second lifetime before the margin. No timeout, or one
  // above the longest wait, means the longest wait in seconds, and a negative one becomes 0.
  const std::chrono::seconds lifetime(static_cast<std::int64_t>(std::ceil(wait)));
  return linuxnet::LldpCapture::shared().start(
      linuxnet::lldpCaptureHelperPath(), interface,
      lifetime + linuxnet::LldpCapture::kLifetimeMargin,
      [interface, completed](const QByteArray& bytes) {
        std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<std::size_t>(bytes.size()));
        lldpFrameReceived(interface, frame, decodeLldpFrame(frame), completed);
      },
      [interface](const std::string& error) {
        KLOG_WARN(kFindLldpLabel, std::string(kCaptureTypeName) + " initialization failed on " +
                                      interface + " with error " + error);
      });
}

void endLldpSearch(const std::string& interface, std::uint64_t id) {
  linuxnet::LldpCapture::shared().stop(interface, id);
}

void findLldpInAny(const std::vector<std::string>& interfaces, std::optional<double> timeout,
                   LldpFound found) {
  // The list is shared, so every completion sees the ids of all searches, including those started
  // after its own.
  auto searches = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
  for (const auto& name : interfaces) {
    const std::uint64_t id =
        findLldpIn(name, timeout,
                   [searches, name, found](const std::string& chassis, const std::string& port) {
                     for (const auto& [other, otherId] : *searches) {
                       // Ends each of the other searches by its id; the winning interface's own
                       // capture is not stopped here.
                       if (other != name) endLldpSearch(other, otherId);
                     }
                     found(name, chassis, port);
                   });
    searches->emplace_back(name, id);
  }
}

void lldpFrameReceived(const std::string& interface, std::span<const std::uint8_t> frame,
                       const std::optional<std::vector<LldpTlv>>& tlvs,
                       const LldpCompleted& completed) {
  // A frame that fails to decode is logged and dropped; completed is not called for it.
  if (!tlvs) {
    KLOG_WARN(kFindLldpLabel, "Error converting to LLDP object");
    return;
  }
  std::string chassisText, portText, chassis64, port64;
  for (const auto& tlv : *tlvs) {
    // A later chassis or port TLV overwrites an earlier one of the same kind.
    if (tlv.kind == LldpTlv::Kind::other) continue;
    bool isChassis = tlv.kind == LldpTlv::Kind::chassisId;
    (isChassis ? chassisText : portText) = tlv.idText;
    // A range outside the captured bytes counts as missing.
    if (tlv.start && tlv.end && *tlv.start <= *tlv.end && *tlv.end <= frame.size()) {
      (isChassis ? chassis64 : port64) =
          base64Encode(frame.subspan(*tlv.start, *tlv.end - *tlv.start));
    } else {
      KLOG_WARN(kFindLldpLabel, isChassis ? "Start or end index of Chassis Id missing"
                                          : "Start or end index of Port Id missing");
    }
  }
  // completed is called even when a range was invalid or the frame held no such TLV; that id is
  // then passed as an empty string.
  KLOG_INFO(kFindLldpLabel, "--- LLDP data found in " + interface +
                                " ---\nchassisId: " + chassisText + "\nportId: " + portText);
  KLOG_DEBUG(kFindLldpLabel, "LLDP TLVs, chassis " + chassis64 + ", port " + port64);
  completed(chassis64, port64);
}

// The path handler of NetworkStatusMonitor; it logs as part of this file's network utilities.
void NetworkStatusMonitor::handlePathUpdate(const NetworkPath& path, const Changed& changed) {
  constexpr char label[] = "startMonitoring(changed:)";
  KLOG_INFO(label, "Network status changed...");
  KLOG_VERBOSE(label, "Available interfaces: [" + joined(path.availableInterfaces) + "]");
  KLOG_INFO(label, path.debugDescription());
  connected_ = path.satisfied;
  isWifi_ = path.usesWifi;
  isEthernet_ = path.usesEthernet;
  // The path does not carry VPN state, so it is read from the current links on each change.
  isVpn_ = isVpnConnected();
  availInterfaces_ = path.availableInterfaces;
  // The flags are updated before the closure runs, so the closure reads the new values through the
  // monitor.
  if (changed) changed(*this);
}

}  // namespace kestro
