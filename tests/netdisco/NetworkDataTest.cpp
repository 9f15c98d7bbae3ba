/*
 * Tests NetworkData, the snapshot of the current network: name, BSSID, gateway MAC, LLDP chassis
 * and port ids, addresses, MACs and scanned Wi-Fi networks. It covers emptiness, copying, the text
 * form and interface record, and comparison with an earlier copy along with the debug lines it
 * logs. It also covers populate(), which refreshes the snapshot from replaceable sources. The
 * refresh tests check which fields survive: most are replaced, while the LLDP ids are kept only
 * for a location update while the link they were read on still has carrier.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netdisco/NetworkData.h"
#include "netdisco/NetworkUtils.h"
#include "records/Coding.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using ::testing::ElementsAre;

TEST(NetworkData, EmptinessCountsAnEmptyTextAsPresent) {
  NetworkData data;
  EXPECT_TRUE(data.isEmpty());
  // Emptiness depends on whether fields are set, not on their text; reset() clears them again.
  data.setChassisId("");
  EXPECT_FALSE(data.isEmpty());
  data.reset();
  EXPECT_TRUE(data.isEmpty());
}

TEST(NetworkData, CopyKeepsOnlyTheComparedFieldsAndIsIndependent) {
  NetworkData data;
  data.setName("wlan0");
  data.setBssid("aa:bb:cc:dd:ee:ff");
  data.setGatewayMac("02:00:00:00:00:01");
  data.setChassisId("AgcEABEiM0RV");
  data.setPortId("");
  data.ipList().insert("10.0.0.7");
  data.macList().insert("02:11:22:33:44:55");
  for (const char* n : {"a", "b", "c"}) data.addSsid(n, "00:00:00:00:00:01", -60);

  // copy() keeps what equals() compares and drops the name and SSID list, which equals() ignores.
  NetworkData copy = data.copy();
  EXPECT_EQ(copy.name(), std::nullopt);
  EXPECT_TRUE(copy.ssidList().empty());
  EXPECT_EQ(copy.bssid(), data.bssid());
  EXPECT_EQ(copy.gatewayMac(), data.gatewayMac());
  EXPECT_EQ(copy.chassisId(), data.chassisId());
  // An empty port id is copied as present, not turned into absent.
  EXPECT_EQ(copy.portId(), std::string(""));
  EXPECT_EQ(copy.ipList(), data.ipList());
  EXPECT_EQ(copy.macList(), data.macList());

  // Changing the copy's sets leaves the original's untouched.
  copy.ipList().insert("10.0.0.8");
  copy.macList().clear();
  EXPECT_EQ(data.ipList().size(), 1u);
  EXPECT_EQ(data.macList().size(), 1u);
}

TEST(NetworkData, SignalQualityOfAddedNetworks) {
  NetworkData data;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-100, "0"}, {-99, "2"}, {-62, "76"}, {-51, "98"}, {-50, "100"}, {0, "100"}};
  for (const auto& [rssi, quality] : cases) data.addSsid("net", "bssid", rssi);
  // Six adds with the same SSID and BSSID give six entries, one per call.
  ASSERT_EQ(data.ssidList().size(), cases.size());  // never merged
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(data.ssidList()[i].ssidName, std::string("net"));
    EXPECT_EQ(data.ssidList()[i].bssidsAndSignalStrength,
              (std::map<std::string, std::string>{{"bssid", cases[i].second}}))
        << cases[i].first;
  }
}

TEST(NetworkData, InterfaceRecordLeavesEmptyListsOut) {
  NetworkData data;
  // Absent fields and empty lists are left out of the JSON, so an empty snapshot gives {}.
  EXPECT_EQ(toJson(data.toNetworkInterfaceTO()), "{}");
  data.setName("wlan0");
  data.setChassisId("AgcEABEiM0RV");
  NetworkInterfaceTO to = data.toNetworkInterfaceTO();
  // lldpSet needs both ids; a chassis id alone gives none.
  EXPECT_EQ(to.lldpSet, std::nullopt);  // the port is still absent
  EXPECT_EQ(to.ipList, std::nullopt);
  EXPECT_EQ(to.macList, std::nullopt);
  EXPECT_EQ(to.name, std::string("wlan0"));
}

TEST(NetworkData, InterfaceRecordCarriesEmptyLldpTexts) {
  NetworkData data;
  data.setChassisId("");
  data.setPortId("");
  auto lldp = data.toNetworkInterfaceTO().lldpSet;
  ASSERT_TRUE(lldp);
  ASSERT_EQ(lldp->size(), 1u);
  // Empty strings count as present ids and are carried through.
  EXPECT_EQ((*lldp)[0].chassisID, std::string(""));
  EXPECT_EQ((*lldp)[0].portID, std::string(""));
}

TEST(NetworkData, AddressVersionsInTheInterfaceRecord) {
  NetworkData data;
  data.setIpList({"fe80::1", "10.0.0.7", "link#15"});
  data.macList().insert("02:11:22:33:44:55");
  auto to = data.toNetworkInterfaceTO();
  ASSERT_TRUE(to.ipList);
  std::map<std::string, std::optional<IpAddressTO::Version>> versions;
  for (const auto& ip : *to.ipList) versions[*ip.ip] = ip.version;
  EXPECT_EQ(versions["fe80::1"], IpAddressTO::Version::v6);
  EXPECT_EQ(versions["10.0.0.7"], IpAddressTO::Version::v4);
  // A text that is neither IPv4 nor IPv6 is kept, only without a version.
  EXPECT_EQ(versions["link#15"], std::nullopt);
  EXPECT_THAT(*to.macList, ElementsAre("02:11:22:33:44:55"));
}

TEST(NetworkData, TextForm) {
  NetworkData data;
  // description(false) leaves out the SSID list; absent fields read N/A and empty lists read
  // <empty>.
  EXPECT_EQ(data.description(false),
            "NetworkData{\nname: N/A\nbssid: N/A\nchassisId: N/A\nportId: N/A\ngatewayMac: N/A"
            "\nmacList: <empty>\nipList: <empty>\n}");
  EXPECT_EQ(data.description(),
            "NetworkData{\nname: N/A\nbssid: N/A\nchassisId: N/A\nportId: N/A\ngatewayMac: N/A"
            "\nssidList: <empty>\nmacList: <empty>\nipList: <empty>\n}");
  data.setName("en0");
  data.ipList().insert("192.168.1.20");
  EXPECT_EQ(data.description(false),
            "NetworkData{\nname: en0\nbssid: N/A\nchassisId: N/A\nportId: N/A\ngatewayMac: N/A"
            "\nmacList: <empty>\nipList: [192.168.1.20]\n}");
  data.setPortId("");
  data.addSsid("Office", "a0:b1:c2:d3:e4:f5", -62);
  data.addSsid("Cafe", "00:00:00:00:00:01", -100);
  // An empty port id prints nothing after the colon, unlike N/A; each SSID shows its BSSID with
  // its quality, so -62 shows as 76.
  EXPECT_EQ(data.description(),
            "NetworkData{\nname: en0\nbssid: N/A\nchassisId: N/A\nportId: \ngatewayMac: N/A"
            "\nssidList: [Office: ([\"a0:b1:c2:d3:e4:f5\": \"76\"]), Cafe: "
            "([\"00:00:00:00:00:01\": \"0\"])]\nmacList: <empty>\nipList: [192.168.1.20]\n}");
}

// Comparison: each case changes a base snapshot on one side and names the one message.
struct ComparisonCase {
  const char* name;
  // Alters the snapshots in place before comparing; receiver is the one equals() is called on.
  std::function<void(NetworkData& receiver, NetworkData& other)> change;
  bool equal;
  std::string message;  // the last debug line, empty when the snapshots are equal
};

void PrintTo(const ComparisonCase& c, std::ostream* os) {
  *os << c.name;
}

// Sets every field equals() compares, so each case can alter exactly one of them.
NetworkData base() {
  NetworkData d;
  d.setBssid("AA:BB:CC:DD:EE:FF");
  d.setGatewayMac("02:00:00:00:00:01");
  d.setIpList({"10.0.0.7", "fe80::1"});
  d.setMacList({"02:11:22:33:44:55"});
  d.setChassisId("AgcEABEiM0RV");
  d.setPortId("BAgFR2kxLzAvMQ==");
  return d;
}

class Comparison : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(Comparison, Equals) {
  NetworkData receiver = base(), other = base();
  // Changes are made before the capture starts, so only equals() output is read.
  GetParam().change(receiver, other);
  test::LogCapture log;
  EXPECT_EQ(receiver.equals(&other), GetParam().equal);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("[DEBUG] NetworkData - equals(_:) - line "), std::string::npos);
  // The first line logs both descriptions; escapedLogText applies the log's escaping to the
  // newlines they contain.
  EXPECT_NE(
      lines.front().find(escapedLogText(": NetData comparison " + receiver.description(false) +
                                        " and " + other.description(false))),
      std::string::npos);
  if (GetParam().equal) {
    EXPECT_EQ(lines.size(), 1u) << log.all();
  } else {
    ASSERT_EQ(lines.size(), 2u) << log.all();
    // An inequality adds exactly one more line, ending with the message that names the difference.
    EXPECT_TRUE(lines.back().ends_with(": " + GetParam().message)) << lines.back();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Comparison,
    ::testing::Values(
        ComparisonCase{"same", [](auto&, auto&) {}, true, ""},
        ComparisonCase{"name_and_ssids_do_not_count",
                       [](NetworkData& r, NetworkData&) {
                         // equals() ignores the name and the SSIDs.
                         r.setName("wlan0");
                         r.addSsid("x", "y", -50);
                       },
                       true, ""},
        ComparisonCase{"bssid_letter_case",
                       [](NetworkData& r, NetworkData&) { r.setBssid("aa:bb:cc:dd:ee:ff"); }, true,
                       ""},
        ComparisonCase{"bssid", [](NetworkData& r, NetworkData&) { r.setBssid(std::nullopt); },
                       false, "BSSID changed nil != Optional(\"AA:BB:CC:DD:EE:FF\")"},
        ComparisonCase{"gateway_absent_in_other",
                       [](NetworkData&, NetworkData& o) { o.setGatewayMac(std::nullopt); }, false,
                       "Gateway Mac changed Optional(\"02:00:00:00:00:01\") != nil"},
        ComparisonCase{"ip_list_size",
                       [](NetworkData&, NetworkData& o) { o.setIpList({"10.0.0.7"}); }, false,
                       "IP list size changed 2 != 1"},
        ComparisonCase{"ip_changed",
                       [](NetworkData&, NetworkData& o) {
                         // Same size with one address different: the message names the receiver's
                         // address that other lacks.
                         o.setIpList({"10.0.0.7", "fe80::2"});
                       },
                       false, "IP changed fe80::1"},
        ComparisonCase{"ip_letter_case",
                       [](NetworkData&, NetworkData& o) {
                         // Order and letter case of addresses do not matter.
                         o.setIpList({"FE80::1", "10.0.0.7"});
                       },
                       true, ""},
        ComparisonCase{"mac_list_size", [](NetworkData&, NetworkData& o) { o.setMacList({}); },
                       false, "MAC list size changed 1 != 0"},
        ComparisonCase{"mac_changed",
                       [](NetworkData&, NetworkData& o) { o.setMacList({"02:11:22:33:44:66"}); },
                       false, "MAC changed 02:11:22:33:44:55"},
        ComparisonCase{"empty_chassis_against_absent",
                       [](NetworkData& r, NetworkData& o) {
                         // An empty chassis id differs from an absent one.
                         r.setChassisId("");
                         o.setChassisId(std::nullopt);
                       },
                       false, "Chassis ID changed Optional(\"\") != nil"},
        ComparisonCase{
            "port", [](NetworkData& r, NetworkData&) { r.setPortId("BAUFZXRoOQ=="); }, false,
            "Port ID changed Optional(\"BAUFZXRoOQ==\") != Optional(\"BAgFR2kxLzAvMQ==\")"},
        ComparisonCase{"lldp_ids_letter_case",
                       [](NetworkData& r, NetworkData&) { r.setChassisId("aGCeabeIm0rv"); }, true,
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkDataComparison, WithoutAPreviousCopyIsFalseAndSilent) {
  NetworkData data = base();
  test::LogCapture log;
  // equalsLldp follows the same rule as equals() when there is no earlier copy.
  EXPECT_FALSE(data.equals(nullptr));
  EXPECT_FALSE(data.equalsLldp(nullptr));
  EXPECT_TRUE(log.lines().empty());
}

// The refresh on sources the test controls.
NetworkData::Sources sources(std::optional<WifiInterfaceInfo> wifi) {
  // Captures the Wi-Fi info by value; the gateway MAC and addresses are fixed, and the last member
  // is left default.
  return {[wifi] { return wifi; },
          [] { return std::optional<std::string>("02:00:00:00:00:01"); },
          [] {
            return std::vector<std::string>{"10.0.0.7", "fe80::1"};
          },
          {}};
}

TEST(NetworkDataRefresh, FillsFromTheWifiInterfaceGatewayAndAddresses) {
  WifiInterfaceInfo wifi{"wlan0", "02:11:22:33:44:55", "a0:b1:c2:d3:e4:f5",
                         std::vector<ScannedBss>{{"Office", "a0:b1:c2:d3:e4:f5", -62, true},
                                                 {"Office", "a0:b1:c2:d3:e4:f6", -70, false},
                                                 {std::nullopt, "a0:b1:c2:d3:e4:f7", -40, false},
                                                 {"NoSignal", "a0:b1:c2:d3:e4:f8", {}, false}}};
  NetworkData data;
  data.setChassisId("AgcEABEiM0RV");
  data.setPortId("BAgFR2kxLzAvMQ==");
  test::LogCapture log;
  data.populate(sources(wifi));
  EXPECT_EQ(log.count("[INFO] NetworkData - populate() - line"), 1u);
  EXPECT_EQ(log.count("Scanning for WiFi networks..."), 1u);
  EXPECT_EQ(data.name(), std::string("wlan0"));
  EXPECT_EQ(data.bssid(), std::string("a0:b1:c2:d3:e4:f5"));
  EXPECT_EQ(data.gatewayMac(), std::string("02:00:00:00:00:01"));
  EXPECT_THAT(data.macList(), ElementsAre("02:11:22:33:44:55"));
  EXPECT_EQ(data.ipList(), (std::set<std::string>{"10.0.0.7", "fe80::1"}));
  ASSERT_EQ(data.ssidList().size(), 2u);  // the hidden one and the one without signal left out
  // Index 1 is the second Office BSSID, kept as its own entry; -70 gives quality 60.
  EXPECT_EQ(data.ssidList()[1].bssidsAndSignalStrength,
            (std::map<std::string, std::string>{{"a0:b1:c2:d3:e4:f6", "60"}}));
  // The refresh clears what an earlier LLDP result stored.
  EXPECT_EQ(data.chassisId(), std::nullopt);
  EXPECT_EQ(data.portId(), std::nullopt);
}

TEST(NetworkDataRefresh, AFailedScanLeavesTheSsidListEmpty) {
  NetworkData data;
  // No scan results and an empty MAC leave the SSID and MAC lists empty and the BSSID absent,
  // while addresses still come from their source.
  data.populate(sources(WifiInterfaceInfo{"wlan0", "", std::nullopt, std::nullopt}));
  EXPECT_TRUE(data.ssidList().empty());
  EXPECT_TRUE(data.macList().empty());
  EXPECT_EQ(data.bssid(), std::nullopt);
  EXPECT_EQ(data.ipList().size(), 2u);
}

TEST(NetworkDataRefresh, WithoutWifiInterfaceTheWiredFieldsAreStillRefreshed) {
  NetworkData data;
  test::LogCapture log;
  data.populate(sources(std::nullopt));
  // The missing interface gives a warning, and no scan is started.
  EXPECT_EQ(log.count("[WARNING] NetworkData - populate() - line"), 1u);
  EXPECT_EQ(log.count("Cannot capture WiFi data, interface not available"), 1u);
  EXPECT_EQ(log.count("Scanning for WiFi networks..."), 0u);
  EXPECT_EQ(data.gatewayMac(), std::string("02:00:00:00:00:01"));
  EXPECT_EQ(data.ipList(), (std::set<std::string>{"10.0.0.7", "fe80::1"}));
  EXPECT_EQ(data.name(), std::nullopt);
  EXPECT_EQ(data.bssid(), std::nullopt);
  EXPECT_TRUE(data.macList().empty());
  EXPECT_TRUE(data.ssidList().empty());
}

// After a move to another switch the old chassis and port, gateway and addresses must not
// survive the refresh: a report made before the new switch answers would name the old place.
TEST(NetworkDataRefresh, WithoutWifiInterfaceTheLastSwitchIsCleared) {
  NetworkData data;
  data.setName("eth0");
  data.setChassisId("AgcEABEiM0RV");
  data.setPortId("BAgFR2kxLzAvMQ==");
  data.setGatewayMac("02:00:00:00:00:99");
  data.ipList().insert("192.0.2.99");
  data.populate(sources(std::nullopt));
  EXPECT_EQ(data.chassisId(), std::nullopt);
  EXPECT_EQ(data.portId(), std::nullopt);
  EXPECT_EQ(data.name(), std::nullopt);
  EXPECT_EQ(data.gatewayMac(), std::string("02:00:00:00:00:01"));
  EXPECT_EQ(data.ipList(), (std::set<std::string>{"10.0.0.7", "fe80::1"}));
}

// A docked laptop: the switch ids were read on eth0. Wi-Fi scans refresh the snapshot for the
// location updates; only a network change (which searches again) or a lost link drops the switch.
struct KeepCase {
  const char* name;
  NetworkData::Refresh why;
  bool wifi;
  bool readOnALink;  // the ids came from an LLDP search, not from a bare setter
  bool carrier;      // eth0 is still up with its carrier
  bool kept;
};
void PrintTo(const KeepCase& c, std::ostream* os) {
  *os << c.name;
}

class NetworkDataLldpAcrossRefresh : public ::testing::TestWithParam<KeepCase> {};

TEST_P(NetworkDataLldpAcrossRefresh, KeepsTheSwitchOnlyForALocationUpdateOnALiveLink) {
  const KeepCase& c = GetParam();
  NetworkData data;
  // setLldp records the link the ids came from; the bare setters record no link, and ids without a
  // link are never kept.
  if (c.readOnALink) {
    data.setLldp("eth0", "AgcEABEiM0RV", "BAgFR2kxLzAvMQ==");
  } else {
    data.setChassisId("AgcEABEiM0RV");
    data.setPortId("BAgFR2kxLzAvMQ==");
  }
  std::vector<std::string> asked;
  NetworkData::Sources s =
      sources(c.wifi ? std::optional(WifiInterfaceInfo{"wlan0", "", "a0:b1:c2:d3:e4:f5", {}})
                     : std::nullopt);
  // Records which link is asked about and answers with the case's carrier.
  s.linkHasCarrier = [&](const std::string& name) {
    asked.push_back(name);
    return c.carrier;
  };
  data.populate(s, c.why);
  EXPECT_EQ(data.chassisId(), c.kept ? std::optional<std::string>("AgcEABEiM0RV") : std::nullopt);
  EXPECT_EQ(data.portId(), c.kept ? std::optional<std::string>("BAgFR2kxLzAvMQ==") : std::nullopt);
  EXPECT_EQ(data.lldpInterface(), c.kept ? std::optional<std::string>("eth0") : std::nullopt);
  EXPECT_EQ(data.toNetworkInterfaceTO().lldpSet.has_value(), c.kept);
  EXPECT_EQ(data.ipList().size(), 2u);  // the rest is refreshed all the same
  // The carrier is not asked in every case, but when it is, it is asked only for eth0, the link
  // given to setLldp.
  if (!asked.empty()) {
    EXPECT_EQ(asked, std::vector<std::string>{"eth0"});
  }
}

using Refresh = NetworkData::Refresh;
// Only a location update, with ids read on a link that still has carrier, keeps them; Wi-Fi
// presence does not matter, and both network-change cases drop them.
INSTANTIATE_TEST_SUITE_P(
    Refreshes, NetworkDataLldpAcrossRefresh,
    ::testing::Values(
        KeepCase{"location_update_link_up", Refresh::locationUpdate, true, true, true, true},
        KeepCase{"location_update_without_wifi", Refresh::locationUpdate, false, true, true, true},
        KeepCase{"location_update_link_lost", Refresh::locationUpdate, true, true, false, false},
        KeepCase{"location_update_ids_of_no_link", Refresh::locationUpdate, true, false, true,
                 false},
        KeepCase{"network_change", Refresh::networkChange, true, true, true, false},
        KeepCase{"network_change_without_wifi", Refresh::networkChange, false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// This machine has no wireless device: the real refresh takes the no-interface path and still
// collects the addresses of the active interfaces.
TEST(NetworkDataRefresh, ThisMachineHasNoWifiInterface) {
  NetworkData data;
  data.setChassisId("AgcEABEiM0RV");
  test::LogCapture log;
  // The default populate() reads this machine; the test expects it to have no wireless device.
  data.populate();
  EXPECT_EQ(log.count("Cannot capture WiFi data, interface not available"), 1u);
  // The chassis id set above does not survive the default refresh.
  EXPECT_EQ(data.chassisId(), std::nullopt);
  EXPECT_EQ(data.bssid(), std::nullopt);
  auto addresses = listActiveInterfaceAddresses();
  // The addresses must equal, as a set, a fresh listing of active interface addresses.
  EXPECT_EQ(data.ipList(), (std::set<std::string>(addresses.begin(), addresses.end())));
}

}  // namespace
}  // namespace kestro
