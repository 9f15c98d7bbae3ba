/*
 * Tests the Linux network queries against real links, each test in a private network namespace.
 * Covered are the gateway MAC taken from the default route and its neighbour entry, the lists of
 * active addresses and wired interfaces, which links an LLDP search uses, interface activity and
 * VPN detection. Links are built with the ip tool through sh and veth, and tun or tap devices
 * through TunDevice, so most tests need root and are skipped otherwise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "netdisco/Netns.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/ShellUtils.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace kestro {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class GatewayMac : public test::NetnsTest {
protected:
  void SetUp() override {
    test::NetnsTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so this SetUp must check and
    // stop before running any commands.
    if (IsSkipped()) return;
    veth("gw0", "gw1");
    sh("ip addr add 10.2.0.2/24 dev gw0");
  }
};

TEST_F(GatewayMac, WithoutDefaultRouteIsAbsentAndLogged) {
  test::LogCapture log;
  EXPECT_EQ(getGateWayMacAddress(), std::nullopt);
  EXPECT_EQ(log.count("[ERROR] ShellUtils - getGateWayMacAddress() - "), 1u) << log.all();
}

TEST_F(GatewayMac, FollowsTheGatewaysNeighbourEntry) {
  sh("ip route add default via 10.2.0.1 dev gw0");
  // A route alone is not enough: without a neighbour entry there is no MAC.
  EXPECT_EQ(getGateWayMacAddress(), std::nullopt);  // not resolved yet
  sh("ip neigh replace 10.2.0.1 lladdr 02:AB:CD:00:00:01 dev gw0 nud reachable");
  test::LogCapture log;
  // The uppercase MAC given to ip comes back lowercase.
  EXPECT_EQ(getGateWayMacAddress(), std::string("02:ab:cd:00:00:01"));
  EXPECT_EQ(log.count("Mac IP 10.2.0.1 is a valid IPv4 address"), 1u);
  EXPECT_EQ(log.count("Mac Address 02:ab:cd:00:00:01"), 1u);
  // The replaced entry is seen on the next call; no earlier result is reused.
  sh("ip neigh replace 10.2.0.1 lladdr 02:ab:cd:00:00:02 dev gw0 nud stale");
  EXPECT_EQ(getGateWayMacAddress(), std::string("02:ab:cd:00:00:02"));
}

struct StateCase {
  const char* nud;
  bool valid;
};

// Lets gtest print a case as its NUD state in failure messages.
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.nud;
}

class GatewayMacStates : public GatewayMac, public ::testing::WithParamInterface<StateCase> {};

TEST_P(GatewayMacStates, OnlyValidEntriesCount) {
  sh("ip route add default via 10.2.0.1 dev gw0");
  sh(std::string("ip neigh replace 10.2.0.1 lladdr 02:ab:cd:00:00:01 dev gw0 nud ") +
     GetParam().nud);
  auto mac = getGateWayMacAddress();
  if (GetParam().valid) {
    EXPECT_EQ(mac, std::string("02:ab:cd:00:00:01"));
  } else {
    EXPECT_EQ(mac, std::nullopt);
  }
}

// States permanent through probe count as a resolved MAC; failed and noarp do not. Each test is
// named after its state.
INSTANTIATE_TEST_SUITE_P(Nud, GatewayMacStates,
                         ::testing::Values(StateCase{"permanent", true},
                                           StateCase{"reachable", true}, StateCase{"stale", true},
                                           StateCase{"delay", true}, StateCase{"probe", true},
                                           StateCase{"failed", false}, StateCase{"noarp", false}),
                         [](const auto& info) { return std::string(info.param.nud); });

TEST_F(GatewayMac, Ipv4GatewayWinsOverIpv6AndIpv6IsUsedAlone) {
  sh("ip -6 route add default via fe80::1 dev gw0");
  sh("ip -6 neigh replace fe80::1 lladdr 02:00:00:00:06:06 dev gw0 nud permanent");
  test::LogCapture log;
  EXPECT_EQ(getGateWayMacAddress(), std::string("02:00:00:00:06:06"));
  // With only an IPv6 default route, its link-local gateway is used.
  EXPECT_EQ(log.count("Mac IP fe80::1 is a valid IPv6 address"), 1u);
  sh("ip route add default via 10.2.0.1 dev gw0");
  sh("ip neigh replace 10.2.0.1 lladdr 02:00:00:00:04:04 dev gw0 nud permanent");
  // Once an IPv4 default route with a resolved neighbour exists, it is preferred.
  EXPECT_EQ(getGateWayMacAddress(), std::string("02:00:00:00:04:04"));
}

class InterfaceLists : public test::NetnsTest {};

TEST_F(InterfaceLists, ActiveAddressesSkipLoopbackAndDownLinks) {
  veth("up0", "up1");
  // Created but never set up, so this pair stays down.
  sh("ip link add down0 type veth peer name down1");
  // nodad makes the IPv6 address usable at once instead of tentative.
  sh("ip addr add 10.3.0.2/24 dev up0 && ip addr add 2001:db8::2/64 dev up0 nodad");
  sh("ip addr add 10.3.1.2/24 dev down0");
  auto addresses = listActiveInterfaceAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.3.0.2"), addresses.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "2001:db8::2"), addresses.end());
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "10.3.1.2"), addresses.end());
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "::1"), addresses.end());
  // IPv4 entries come first, as the kernel dumps them.
  EXPECT_EQ(addresses.front(), "10.3.0.2");

  // Taking the link down removes its address from the list.
  sh("ip link set up0 down");
  addresses = listActiveInterfaceAddresses();
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "10.3.0.2"), addresses.end());
}

TEST_F(InterfaceLists, WiredInterfacesAreEthernetTypeLinks) {
  veth("wa0", "wa1");
  sh("ip link add wd0 type veth peer name wd1");
  // tun is not Ethernet-type and tap is; each exists and stays up only while its descriptor is
  // held.
  test::TunDevice tun("tun5", false);
  test::TunDevice tap("tap5", true);
  ASSERT_TRUE(tun.ok() && tap.ok());
  sh("ip link set tun5 up && ip link set tap5 up");
  // false lists every Ethernet-type link, the down pair included, but not tun5 or lo; true keeps
  // only the active ones.
  EXPECT_THAT(listNetworkInterfaces(false),
              UnorderedElementsAre("wa0", "wa1", "wd0", "wd1", "tap5"));
  EXPECT_THAT(listNetworkInterfaces(true), UnorderedElementsAre("wa0", "wa1", "tap5"));
}

// Container veth pairs, with the link-local IPv6 addresses the report lists, beside a link with
// an address: only that one is searched for LLDP.
TEST_F(InterfaceLists, AmongManyVethPairsOnlyTheAddressedLinkIsSearchedForLldp) {
  // Fifty veth pairs with both ends up, made in one ip -batch run; the kernel gives each end a
  // link-local IPv6 address.
  sh("for i in $(seq 0 49); do echo \"link add ct$i type veth peer name cp$i\";"
     " echo \"link set ct$i up\"; echo \"link set cp$i up\"; done | ip -batch -");
  veth("lp0", "lp1");
  sh("ip addr add 10.5.0.2/24 dev lp0");
  // More than 100 addresses means the link-local addresses of the 100 ends have appeared, so the
  // check below sees the busy state.
  ASSERT_TRUE(test::waitUntil([] { return listActiveInterfaceAddresses().size() > 100; },
                              std::chrono::seconds(10)));
  ASSERT_TRUE(test::waitUntil([] { return linkHasCarrier("lp0"); }, std::chrono::seconds(5)));
  // Link-scope addresses alone do not make a link searchable, lp1 has no address and there is no
  // default route, so lp0 alone remains.
  EXPECT_EQ(listLldpInterfaces(), std::vector<std::string>{"lp0"});
}

TEST_F(InterfaceLists, InterfaceActivity) {
  veth("ac0", "ac1");
  sh("ip link add ac2 type veth peer name ac3");
  EXPECT_TRUE(isNetworkInterfaceActive("ac0"));
  EXPECT_FALSE(isNetworkInterfaceActive("ac2"));
  // An unknown name is simply inactive.
  EXPECT_FALSE(isNetworkInterfaceActive("nosuch0"));
  sh("ip link set ac1 down");  // the peer loses carrier
  // The kernel moves the operational state on a little later, longer when it is busy.
  EXPECT_TRUE(test::waitUntil([] { return !isNetworkInterfaceActive("ac0"); }));
}

TEST(InterfaceActivityText, StatusTextStartingWithActiveIgnoringCase) {
  // With a status text given, only that text is judged: it must start with "active" in any letter
  // case, so "inactive" and the empty text fail.
  EXPECT_TRUE(isNetworkInterfaceActive("nosuch0", "Active"));
  EXPECT_FALSE(isNetworkInterfaceActive("nosuch0", "inactive"));
  EXPECT_FALSE(isNetworkInterfaceActive("nosuch0", ""));
}

struct VpnCase {
  std::vector<std::string> keys;
  bool vpn;
};

TEST(VpnKeys, SubstringRule) {
  // The expected values show that a marker anywhere in a key counts (utun4) and that letter case
  // matters (TUN0); veth and wireguard names do not count.
  const std::vector<VpnCase> cases = {
      {{"en0", "utun4"}, true},   {{"en0", "en1"}, false}, {{}, false},
      {{"eth0", "TUN0"}, false},  {{"ppp0"}, true},        {{"ipsec0"}, true},
      {{"veth1", "veth"}, false}, {{"tap3"}, true},        {{"wg0", "wireguard"}, false}};
  for (const auto& c : cases) {
    // Prints the key list of a failing case.
    EXPECT_EQ(keysIndicateVpn(c.keys), c.vpn) << ::testing::PrintToString(c.keys);
  }
}

TEST_F(InterfaceLists, VpnFollowsUpTunnelInterfaces) {
  veth("eth7", "eth8");
  // Only a veth pair exists, and it is not a tunnel.
  EXPECT_FALSE(isVpnConnected());
  {
    // Named without any marker: its kind "tun" counts.
    test::TunDevice tunnel("corp0", false);
    ASSERT_TRUE(tunnel.ok());
    EXPECT_FALSE(isVpnConnected());  // down
    sh("ip link set corp0 up");
    // Once up, the tun device counts by its kind even though its name has no marker.
    EXPECT_TRUE(isVpnConnected());
  }
  // Closing the descriptor at the end of the scope removes the non-persistent tun device, so no
  // VPN remains.
  EXPECT_FALSE(isVpnConnected());
}

}  // namespace
}  // namespace kestro
