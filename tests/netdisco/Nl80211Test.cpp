/*
 * Tests the nl80211 parsers by building generic-netlink messages in memory with libnl, so no
 * wireless hardware is needed, and passing them to parseInterfaceMessage and parseScanMessage.
 * message() writes only the generic header. scanMessage() nests each BSS attribute under
 * NL80211_ATTR_BSS only when the case sets it, and the parameterised cases change one attribute at
 * a time. ssidText is also checked directly. The last test expects the machine running it to have
 * no wireless interface.
 */
#include <gtest/gtest.h>

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <memory>

#include "netdisco/linux/Nl80211.h"

namespace kestro::linuxnet {
namespace {

// Frees each built message with nlmsg_free when its Msg goes out of scope, including on a failed
// assertion.
struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;
using Bytes = std::vector<unsigned char>;

constexpr int kFamily = 0x1c;  // any id: parsing does not look at it
const Bytes kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kBssid = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};

// Writes only the generic netlink header for the given command; callers append their attributes
// after it.
Msg message(std::uint8_t cmd) {
  Msg msg(nlmsg_alloc());
  genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, kFamily, 0, 0, cmd, 0);
  return msg;
}

// An information element is a type byte, a length byte and that many bytes; type 0 carries the
// SSID. A second element follows, so the parser must step past the first by its length.
Bytes ssidElement(const std::string& ssid) {
  Bytes ies;
  ies.push_back(0x00);
  ies.push_back(static_cast<unsigned char>(ssid.size()));
  for (char c : ssid) ies.push_back(static_cast<unsigned char>(c));
  for (unsigned char b : {0x01, 0x02, 0x82, 0x84}) ies.push_back(b);  // supported rates
  return ies;
}

// Each std::nullopt leaves the matching attribute out of the message; bssid defaults to the
// six-byte kBssid, so only the cases about the BSSID change it.
struct Bss {
  Bss(std::optional<Bytes> ies, std::optional<std::int32_t> mbm,
      std::optional<std::uint32_t> status = std::nullopt, std::optional<Bytes> bssid = kBssid)
      : ies(std::move(ies)), mbm(mbm), status(status), bssid(std::move(bssid)) {}
  std::optional<Bytes> ies;
  std::optional<std::int32_t> mbm;
  std::optional<std::uint32_t> status;
  std::optional<Bytes> bssid;
};

// Interface index 3 is fixed. nla_nest_end closes the nest so its length covers every attribute
// put after nla_nest_start.
Msg scanMessage(const Bss& b) {
  Msg msg = message(NL80211_CMD_NEW_SCAN_RESULTS);
  nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3);
  nlattr* nest = nla_nest_start(msg.get(), NL80211_ATTR_BSS);
  if (b.bssid) nla_put(msg.get(), NL80211_BSS_BSSID, b.bssid->size(), b.bssid->data());
  if (b.ies) nla_put(msg.get(), NL80211_BSS_INFORMATION_ELEMENTS, b.ies->size(), b.ies->data());
  // The signal is a signed value in hundredths of dBm sent as u32; the cast keeps its bit pattern.
  if (b.mbm) nla_put_u32(msg.get(), NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(*b.mbm));
  if (b.status) nla_put_u32(msg.get(), NL80211_BSS_STATUS, *b.status);
  nla_nest_end(msg.get(), nest);
  return msg;
}

TEST(Nl80211Parse, InterfaceMessageGivesNameIndexAndAddress) {
  Msg msg = message(NL80211_CMD_NEW_INTERFACE);
  nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 7);
  nla_put_string(msg.get(), NL80211_ATTR_IFNAME, "wlp2s0");
  nla_put(msg.get(), NL80211_ATTR_MAC, kMac.size(), kMac.data());
  auto wi = parseInterfaceMessage(msg.get());
  ASSERT_TRUE(wi);
  EXPECT_EQ(wi->ifindex, 7);
  EXPECT_EQ(wi->name, "wlp2s0");
  // The address comes back as lowercase, colon-separated hex, one pair per byte.
  EXPECT_EQ(wi->hardwareAddress, "02:11:22:33:44:55");
}

TEST(Nl80211Parse, InterfaceMessageWithoutNameIsSkipped) {
  Msg msg = message(NL80211_CMD_NEW_INTERFACE);
  nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 7);
  // Without a name the parser returns nothing, even though an index is present.
  EXPECT_FALSE(parseInterfaceMessage(msg.get()));
}

TEST(Nl80211Parse, ScanResultGivesSsidBssidDbmAndAssociation) {
  // -6250 hundredths of dBm is -62.5 dBm and is reported as -62, so the fraction is dropped toward
  // zero; -9999 in the cases below gives -99 the same way.
  auto bss = parseScanMessage(
      scanMessage(Bss(ssidElement("Office"), -6250, NL80211_BSS_STATUS_ASSOCIATED)).get());
  ASSERT_TRUE(bss);
  EXPECT_EQ(bss->ssid, std::string("Office"));
  EXPECT_EQ(bss->bssid, "a0:b1:c2:d3:e4:f5");
  EXPECT_EQ(bss->rssi, -62);
  EXPECT_TRUE(bss->associated);
}

// parsed says whether parseScanMessage returns a value; ssid and rssi are compared only when it
// does.
struct ScanCase {
  const char* name;
  Bss bss;
  bool parsed;
  std::optional<std::string> ssid;
  std::optional<int> rssi;
};

// Lets gtest show a failing case by its name instead of a byte dump of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class Nl80211ScanCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Nl80211ScanCases, Parse) {
  const ScanCase& c = GetParam();
  auto bss = parseScanMessage(scanMessage(c.bss).get());
  ASSERT_EQ(bss.has_value(), c.parsed);
  if (!bss) return;
  EXPECT_EQ(bss->ssid, c.ssid);
  EXPECT_EQ(bss->rssi, c.rssi);
  // None of these cases sets a status, so none may come out associated.
  EXPECT_FALSE(bss->associated);
}

// An empty or all-NUL SSID gives no SSID. So does a length byte larger than the bytes left, or no
// elements at all, but those still keep the signal. A short or missing BSSID makes the whole
// result absent. The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Nl80211ScanCases,
    ::testing::Values(
        ScanCase{"hidden_empty_ssid", Bss(ssidElement(""), -4000), true, {}, -40},
        ScanCase{"hidden_nul_ssid", Bss(ssidElement(std::string(4, '\0')), -4000), true, {}, -40},
        ScanCase{"utf8_ssid", Bss(ssidElement("Caf\xc3\xa9"), -9999), true, "Caf\xc3\xa9", -99},
        ScanCase{"non_utf8_ssid", Bss(ssidElement("ab\xff\xc3"), -5000), true, "ab\\xff\\xc3", -50},
        ScanCase{"no_signal", Bss(ssidElement("x"), std::nullopt), true, "x", {}},
        ScanCase{"truncated_elements", Bss(Bytes{0x00, 0x09, 'a'}, -5000), true, {}, -50},
        ScanCase{"no_elements", Bss(std::nullopt, -5000), true, {}, -50},
        ScanCase{"short_bssid",
                 Bss(ssidElement("x"), -5000, std::nullopt, Bytes{1, 2, 3}),
                 false,
                 {},
                 {}},
        ScanCase{
            "no_bssid", Bss(ssidElement("x"), -5000, std::nullopt, std::nullopt), false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Valid UTF-8, multi-byte sequences included, is kept as is; each byte of an overlong, surrogate
// or cut-short sequence becomes a \xNN escape; an empty input gives no text at all.
TEST(SsidText, KeepsValidUtf8AndEscapesEveryOtherByte) {
  auto text = [](const std::string& s) {
    return ssidText(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(text("Home"), std::string("Home"));
  EXPECT_EQ(text("\xe2\x82\xac 5"), std::string("\xe2\x82\xac 5"));
  EXPECT_EQ(text("\xc0\xaf"), std::string("\\xc0\\xaf"));           // overlong form
  EXPECT_EQ(text("\xed\xa0\x80"), std::string("\\xed\\xa0\\x80"));  // surrogate
  EXPECT_EQ(text("a\xe2\x82"), std::string("a\\xe2\\x82"));         // cut short
  EXPECT_EQ(text(""), std::nullopt);
}

// This machine has no wireless device: no nl80211 family, or no wireless interface.
TEST(Nl80211, NoWifiInterfaceOnThisMachine) {
  // Both lookups report the absence as empty results rather than failing.
  EXPECT_EQ(readWifiInterface(), std::nullopt);
  EXPECT_TRUE(wirelessInterfaceIndexes().empty());
}

}  // namespace
}  // namespace kestro::linuxnet
