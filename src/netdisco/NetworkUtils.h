#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "netdisco/LldpDecoder.h"
#include "netdisco/linux/Rtnetlink.h"

namespace kestro {

class Defaults;

// Addresses of the active (up), non-loopback interfaces, in the kernel's order.
std::vector<std::string> listActiveInterfaceAddresses();

// Wired interfaces that could carry LLDP: Ethernet-type, non-wireless, non-loopback links;
// only the up ones when `activeOnly`.
std::vector<std::string> listNetworkInterfaces(bool activeOnly);

// The wired links worth an LLDP search, the default route's first: Ethernet-type, not wireless,
// up with carrier, and either backed by a device (`hasDevice`: a physical port) or carrying a
// default route or a global address, which the report lists. Veth ends and bridge ports have
// none of these (their link-local IPv6 addresses do not count); a container bridge itself holds
// a global address, so it is searched while a port of it has carrier.
std::vector<std::string> lldpSearchInterfaces(
    const std::vector<linuxnet::Link>& links, const std::vector<linuxnet::Address>& addresses,
    const std::vector<linuxnet::DefaultRoute>& routes, const std::set<int>& wireless,
    const std::function<bool(const std::string&)>& hasDevice);
// The same read from the kernel; a device is /sys/class/net/NAME/device.
std::vector<std::string> listLldpInterfaces();

// Whether the named link is administratively up and has its carrier (a cable to a live port).
bool linkHasCarrier(const std::string& name);

// Whether one of the keys (names and kinds of the up interfaces) names a VPN: it contains
// "tap", "tun", "ppp" or "ipsec", case-sensitively.
bool keysIndicateVpn(const std::vector<std::string>& keys);
bool isVpnConnected();

// The ids that decide whether a process may execute a file: the effective user and group and
// the supplementary groups.
struct ProcessCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  static ProcessCredentials current();
};

// Why `who` cannot execute a file of this owner, group and mode, as the kernel decides it (root
// needs one execute bit); nothing when they can. `groupName` names the file's group in the text.
std::optional<std::string> executeRefusal(const struct stat& file, const std::string& groupName,
                                          const ProcessCredentials& who);

// Whether LLDP capture is possible: the capture helper belongs to the group "kestro_bpf" and this
// user may run it.
bool isLldpEnabled();
bool isLldpEnabled(const std::string& helperPath,
                   const ProcessCredentials& who = ProcessCredentials::current());

// The LLDP waiting times the Settings dialog offers, in minutes.
inline constexpr std::int64_t kShortestLldpWait = 0;
inline constexpr std::int64_t kLongestLldpWait = 10;

// The stored "lldpTimeput" within what the Settings dialog offers: a value edited by hand or left
// by another release is clamped, so that no wait outlasts the capture helper. The warning comes
// at the first read of such a value, not at every one.
std::int64_t lldpWaitMinutes(const Defaults& store);
std::int64_t lldpWaitMinutes();

using LldpCompleted = std::function<void(const std::string& chassis, const std::string& port)>;

// Starts a one-frame LLDP capture on the interface; `completed` gets the base64 texts of the
// Chassis ID and Port ID TLVs, at most once, on the main thread. `timeout` is the caller's wait in
// seconds (none: the longest one); a capture that sees no frame ends that long plus
// LldpCapture::kLifetimeMargin after its start, with the failure warning.
// Returns the search's id for endLldpSearch().
std::uint64_t findLldpIn(const std::string& interface, std::optional<double> timeout,
                         LldpCompleted completed);
// Ends the search `id` on the interface, if its helper still runs; a newer one there stays.
void endLldpSearch(const std::string& interface, std::uint64_t id);

using LldpFound = std::function<void(const std::string& interface, const std::string& chassis,
                                     const std::string& port)>;
// findLldpIn() on each interface; the first to find the switch ends the searches on the others.
void findLldpInAny(const std::vector<std::string>& interfaces, std::optional<double> timeout,
                   LldpFound found);

// The frame callback of a search: `tlvs` is the decoding of `frame`, nothing when it is not a
// well-formed LLDP data unit.
void lldpFrameReceived(const std::string& interface, std::span<const std::uint8_t> frame,
                       const std::optional<std::vector<LldpTlv>>& tlvs,
                       const LldpCompleted& completed);

}  // namespace kestro
