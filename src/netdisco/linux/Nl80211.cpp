/*
 * Queries nl80211 over generic netlink through libnl. open() resolves the family id. dump() sends
 * one dump request and runs a per-message callback that parses each reply, and interfaces() and
 * scan() use it to collect wireless interfaces and the cached scan results. readWifiInterface()
 * combines them: it lists the interfaces, reads each one's scan, and returns the first that is
 * associated, or else the first listed. ssidText renders SSID bytes as text, escaping bytes that
 * are not valid UTF-8.
 */
#include "netdisco/linux/Nl80211.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include "netdisco/linux/Rtnetlink.h"

namespace kestro::linuxnet {

namespace {

// The element id of the SSID among 802.11 information elements.
constexpr unsigned char kSsidElement = 0;

bool hasLen(const nlattr* a, int len) {
  // A missing or short attribute counts as absent, so nla_get_u32 and the 6-byte copies never read
  // past its payload.
  return a && nla_len(a) >= len;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are refused as lead bytes because they only start overlong two-byte forms; 0xf5
  // and above are refused because they would exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Rejects overlong three- and four-byte forms and values above U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  return len;
}

std::optional<std::string> ssidFromElements(const unsigned char* ies, std::size_t size) {
  std::size_t pos = 0;
  // Each element is an id byte, a length byte, then the payload. A truncated element ends the
  // search with nothing, and the first SSID element wins.
  while (pos + 2 <= size) {
    unsigned char id = ies[pos];
    std::size_t len = ies[pos + 1];
    if (pos + 2 + len > size) return std::nullopt;
    if (id == kSsidElement) return ssidText(ies + pos + 2, len);
    pos += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ssidText(const unsigned char* bytes, std::size_t size) {
  bool allNul = true;
  // An empty or all-NUL SSID is a hidden network and gives absent.
  for (std::size_t i = 0; i < size; ++i) allNul = allNul && bytes[i] == 0;
  if (allNul) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = utf8SequenceLength(bytes + i, size - i);
    // Each undecodable byte becomes a lower-case escape, so 'a', 0xff, 'b' renders as "a\xffb".
    if (len == 0) {
      out += "\\x";
      out += hex[bytes[i] >> 4];
      out += hex[bytes[i] & 0xf];
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), len);
      i += len;
    }
  }
  return out;
}

std::optional<WirelessInterface> parseInterfaceMessage(nl_msg* msg) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (genlmsg_parse(nlmsg_hdr(msg), 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return std::nullopt;
  if (!hasLen(tb[NL80211_ATTR_IFINDEX], 4) || !tb[NL80211_ATTR_IFNAME]) return std::nullopt;
  WirelessInterface wi;
  wi.ifindex = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
  const nlattr* name = tb[NL80211_ATTR_IFNAME];
  // The name attribute may carry its terminating NUL, so the text is cut there; an empty name
  // rejects the whole message.
  wi.name.assign(static_cast<const char*>(nla_data(name)), nla_len(name));
  if (auto nul = wi.name.find('\0'); nul != std::string::npos) wi.name.resize(nul);
  if (wi.name.empty()) return std::nullopt;
  if (hasLen(tb[NL80211_ATTR_MAC], 6)) {
    wi.hardwareAddress = formatLinkLayerAddress(
        static_cast<const unsigned char*>(nla_data(tb[NL80211_ATTR_MAC])), 6);
  }
  return wi;
}

std::optional<ScannedBss> parseScanMessage(nl_msg* msg) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (genlmsg_parse(nlmsg_hdr(msg), 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return std::nullopt;
  if (!tb[NL80211_ATTR_BSS]) return std::nullopt;
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) {
    return std::nullopt;
  }
  if (!hasLen(bss[NL80211_BSS_BSSID], 6)) return std::nullopt;
  ScannedBss out;
  out.bssid = formatLinkLayerAddress(
      static_cast<const unsigned char*>(nla_data(bss[NL80211_BSS_BSSID])), 6);
  const nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS];
  // The elements from the latest received frame are preferred, with the beacon's elements as the
  // fallback.
  if (!ies) ies = bss[NL80211_BSS_BEACON_IES];
  if (ies) {
    out.ssid = ssidFromElements(static_cast<const unsigned char*>(nla_data(ies)),
                                static_cast<std::size_t>(nla_len(ies)));
  }
  if (hasLen(bss[NL80211_BSS_SIGNAL_MBM], 4)) {
    // The signal is in signed hundredths of dBm; -6550 becomes -65, because the division truncates
    // toward zero.
    out.rssi = static_cast<std::int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM])) / 100;
  }
  if (hasLen(bss[NL80211_BSS_STATUS], 4)) {
    auto status = nla_get_u32(bss[NL80211_BSS_STATUS]);
    // Only the ASSOCIATED status counts; any other status leaves `associated` false.
    out.associated = status == NL80211_BSS_STATUS_ASSOCIATED;
  }
  return out;
}

std::unique_ptr<Nl80211> Nl80211::open() {
  nl_sock* sock = nl_socket_alloc();
  if (!sock) return nullptr;
  if (genl_connect(sock) < 0) {
    nl_socket_free(sock);
    return nullptr;
  }
  // Each request needs this family id. Without nl80211 in the kernel, open() gives null and no
  // socket is leaked.
  int family = genl_ctrl_resolve(sock, "nl80211");
  if (family < 0) {
    nl_socket_free(sock);
    return nullptr;
  }
  return std::unique_ptr<Nl80211>(new Nl80211(sock, family));
}

Nl80211::~Nl80211() {
  nl_socket_free(sock_);
}

bool Nl80211::dump(std::uint8_t cmd, int ifindex, int (*cb)(nl_msg*, void*), void* arg) {
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return false;
  // An ifindex of 0 leaves out the interface attribute, so the dump covers every interface.
  bool ok = genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, cmd, 0) &&
            (ifindex == 0 || nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0);
  // The callback is installed on the socket anew for each dump, and nl_recvmsgs_default reads
  // until the dump ends. Any failing step returns false, but replies parsed before the failure
  // remain in the output, and the message is always freed.
  ok = ok && nl_socket_modify_cb(sock_, NL_CB_VALID, NL_CB_CUSTOM, cb, arg) == 0 &&
       nl_send_auto(sock_, msg) >= 0 && nl_recvmsgs_default(sock_) >= 0;
  nlmsg_free(msg);
  return ok;
}

bool Nl80211::interfaces(std::vector<WirelessInterface>& out) {
  return dump(
      NL80211_CMD_GET_INTERFACE, 0,
      [](nl_msg* msg, void* arg) {
        // An unparseable reply is skipped rather than ending the dump.
        if (auto wi = parseInterfaceMessage(msg)) {
          static_cast<std::vector<WirelessInterface>*>(arg)->push_back(std::move(*wi));
        }
        return static_cast<int>(NL_OK);
      },
      &out);
}

bool Nl80211::scan(int ifindex, std::vector<ScannedBss>& out) {
  return dump(
      NL80211_CMD_GET_SCAN, ifindex,
      [](nl_msg* msg, void* arg) {
        if (auto bss = parseScanMessage(msg)) {
          static_cast<std::vector<ScannedBss>*>(arg)->push_back(std::move(*bss));
        }
        return static_cast<int>(NL_OK);
      },
      &out);
}

std::optional<WifiInterfaceInfo> readWifiInterface() {
  auto nl = Nl80211::open();
  if (!nl) return std::nullopt;
  std::vector<WirelessInterface> ifaces;
  if (!nl->interfaces(ifaces) || ifaces.empty()) return std::nullopt;
  std::optional<WifiInterfaceInfo> first;
  for (const auto& wi : ifaces) {
    WifiInterfaceInfo info;
    info.name = wi.name;
    info.hardwareAddress = wi.hardwareAddress;
    std::vector<ScannedBss> bsses;
    // When the scan cannot be read, both scan and bssid stay absent for that interface.
    if (nl->scan(wi.ifindex, bsses)) {
      for (const auto& b : bsses) {
        // If several BSSes report associated, the last one listed wins.
        if (b.associated) info.bssid = b.bssid;
      }
      info.scan = std::move(bsses);
    }
    // The first associated interface is returned at once; otherwise the first one listed is kept
    // as the answer.
    if (info.bssid) return info;
    if (!first) first = std::move(info);
  }
  return first;
}

std::set<int> wirelessInterfaceIndexes() {
  std::set<int> out;
  // A failed open or dump gives an empty set, the same as a system with no wireless interfaces.
  if (auto nl = Nl80211::open()) {
    std::vector<WirelessInterface> ifaces;
    if (nl->interfaces(ifaces)) {
      for (const auto& wi : ifaces) out.insert(wi.ifindex);
    }
  }
  return out;
}

}  // namespace kestro::linuxnet
