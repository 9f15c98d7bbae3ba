/*
 * Checks NetworkStatusMonitor in two ways. Hand-built NetworkPath values go into handlePathUpdate,
 * and the test reads back the flags, description and log lines. Real monitoring also runs inside a
 * private network namespace while ip changes links, addresses and routes. Each closure from
 * recordInto appends a Seen snapshot to a vector the test owns, so the vector's length counts
 * callbacks and its last entry is the latest state. The namespace tests poll that vector with
 * waitUntil for up to five seconds, because callbacks arrive only after the settling window given
 * to the monitor's constructor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "netdisco/Netns.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Snapshot of the monitor's public state taken inside the callback, so assertions see the values
// as they were at that call rather than the monitor's current ones.
struct Seen {
  bool connected, isWifi, isEthernet, isVpn;
  std::vector<std::string> interfaces;
};

// The lambda captures the vector by reference and appends one entry per call, so the vector's size
// equals the number of callbacks so far.
NetworkStatusMonitor::Changed recordInto(std::vector<Seen>& seen) {
  return [&seen](NetworkStatusMonitor& m) {
    seen.push_back({m.connected(), m.isWifi(), m.isEthernet(), m.isVpn(), m.availInterfaces()});
  };
}

TEST(NetworkStatusMonitor, ANewMonitorDescribesFiveLines) {
  NetworkStatusMonitor monitor;
  EXPECT_EQ(monitor.description(),
            "Connected: false\nIs WiFi? false\nIs ethernet? false\nIs VPN? false\n"
            "Avail. interfaces: []");
}

TEST(NetworkStatusMonitor, HandlerSetsTheFlagsAndCallsTheClosure) {
  NetworkStatusMonitor monitor;
  std::vector<Seen> seen;
  NetworkPath wired{true, false, true, {"eth0", "eth1"}, "eth0", {"10.0.0.1"}, {}};
  test::LogCapture log;
  monitor.handlePathUpdate(wired, recordInto(seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].connected);
  EXPECT_TRUE(seen[0].isEthernet);
  EXPECT_THAT(seen[0].interfaces, ElementsAre("eth0", "eth1"));
  EXPECT_EQ(monitor.description(),
            "Connected: true\nIs WiFi? false\nIs ethernet? true\nIs VPN? false\n"
            "Avail. interfaces: [eth0, eth1]");
  // Three log lines carry this prefix for a single update; streaming log.all() prints the whole
  // capture when the count is wrong.
  EXPECT_EQ(log.count("NetworkUtils - startMonitoring(changed:) - line"), 3u) << log.all();
  EXPECT_EQ(log.count("Network status changed..."), 1u);
  EXPECT_EQ(log.count("Available interfaces: [eth0, eth1]"), 1u);
  EXPECT_EQ(log.count("satisfied, interface: eth0[ethernet], gateway: 10.0.0.1"), 1u);
}

TEST(NetworkStatusMonitor, AnUnsatisfiedPathStillCallsTheClosure) {
  NetworkStatusMonitor monitor;
  // Setting connected first makes the false seen below a change made by the handler rather than
  // the default of a new monitor.
  monitor.setConnected(true);
  std::vector<Seen> seen;
  // A default NetworkPath is unsatisfied, yet the closure still runs exactly once.
  monitor.handlePathUpdate(NetworkPath{}, recordInto(seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].connected);
}

TEST(NetworkStatusMonitor, WithoutClosureOnlyTheFlagsChange) {
  NetworkStatusMonitor monitor;
  // A null closure is accepted; only the monitor's flags and interface list are updated.
  monitor.handlePathUpdate(NetworkPath{true, true, false, {"wlan0"}, "wlan0", {}, {}}, nullptr);
  EXPECT_TRUE(monitor.connected());
  EXPECT_TRUE(monitor.isWifi());
  EXPECT_THAT(monitor.availInterfaces(), ElementsAre("wlan0"));
}

// Real link, address and route changes in a namespace of the test's own.
class PathMonitorNetns : public test::NetnsTest {
protected:
  // Applies the commands in one `ip -batch` run: a burst of kernel events.
  void batch(const std::vector<std::string>& commands) {
    // Adding the process id and the per-fixture counter n_ keeps file names distinct between test
    // processes and between batches in one test.
    auto file = std::filesystem::temp_directory_path() /
                ("kestro-ipbatch-" + std::to_string(getpid()) + "-" + std::to_string(n_++));
    {
      // The inner scope closes the stream, which flushes every command to disk before ip reads the
      // file.
      std::ofstream out(file);
      for (const auto& c : commands) out << c << "\n";
    }
    sh("ip -batch " + file.string());
    std::filesystem::remove(file);
  }
  int n_ = 0;
};

const std::vector<std::string> kWiredUp = {
    "link add pm0 type veth peer name pm1", "link set pm0 up", "link set pm1 up",
    "addr add 10.4.0.2/24 dev pm0", "route add default via 10.4.0.254 dev pm0 onlink"};

TEST_F(PathMonitorNetns, ABurstOfChangesBecomesOnePathChange) {
  // A 100 ms window is long enough for all five commands of one batch to land inside it.
  NetworkStatusMonitor monitor(100ms);
  std::vector<Seen> seen;
  monitor.startMonitoring(recordInto(seen));
  // The first callback reports the path as it is at start: the new namespace lists no interface
  // and has no connectivity.
  ASSERT_TRUE(test::waitUntil([&] { return seen.size() == std::size_t(1); },
                              std::chrono::seconds(5)));  // the current path
  EXPECT_FALSE(seen[0].connected);
  EXPECT_TRUE(seen[0].interfaces.empty());

  batch(kWiredUp);
  ASSERT_TRUE(test::waitUntil([&] { return !seen.empty() && seen.back().connected; },
                              std::chrono::seconds(5)));
  // Exactly two entries means the five-command burst produced one callback, not one per kernel
  // event.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].isEthernet);
  EXPECT_FALSE(seen[1].isWifi);
  EXPECT_FALSE(seen[1].isVpn);
  EXPECT_THAT(seen[1].interfaces, ElementsAre("pm0", "pm1"));
}

TEST_F(PathMonitorNetns, DeletingTheAddressTakesTheDefaultRouteAlong) {
  // The network is built before monitoring starts, so the first callback already sees a connected
  // path.
  batch(kWiredUp);
  NetworkStatusMonitor monitor(20ms);
  std::vector<Seen> seen;
  monitor.startMonitoring(recordInto(seen));
  ASSERT_TRUE(test::waitUntil([&] { return !seen.empty() && seen.back().connected; },
                              std::chrono::seconds(5)));

  // Removing the address also removes the default route that went through it, which must end
  // connectivity and the ethernet flag.
  sh("ip addr del 10.4.0.2/24 dev pm0");
  ASSERT_TRUE(test::waitUntil([&] { return !seen.back().connected; }, std::chrono::seconds(5)));
  EXPECT_FALSE(seen.back().isEthernet);
}

TEST_F(PathMonitorNetns, LosingCarrierDisconnectsAndDropsTheInterface) {
  batch(kWiredUp);
  NetworkStatusMonitor monitor(20ms);
  std::vector<Seen> seen;
  monitor.startMonitoring(recordInto(seen));
  ASSERT_TRUE(test::waitUntil([&] { return !seen.empty() && seen.back().connected; },
                              std::chrono::seconds(5)));

  // Downing pm1 leaves pm0 without carrier, since a veth end follows its peer, and neither end is
  // listed afterwards.
  sh("ip link set pm1 down");
  ASSERT_TRUE(test::waitUntil([&] { return !seen.back().connected; }, std::chrono::seconds(5)));
  EXPECT_TRUE(seen.back().interfaces.empty());

  // Bringing pm1 back restores carrier on pm0, and both ends return in their earlier order.
  sh("ip link set pm1 up");
  ASSERT_TRUE(test::waitUntil([&] { return seen.back().connected; }, std::chrono::seconds(5)));
  EXPECT_THAT(seen.back().interfaces, ElementsAre("pm0", "pm1"));
}

TEST_F(PathMonitorNetns, AnUpTunnelSetsTheVpnFlag) {
  batch(kWiredUp);
  NetworkStatusMonitor monitor(20ms);
  std::vector<Seen> seen;
  monitor.startMonitoring(recordInto(seen));
  ASSERT_TRUE(test::waitUntil([&] { return !seen.empty() && seen.back().connected; },
                              std::chrono::seconds(5)));
  EXPECT_FALSE(seen.back().isVpn);

  // The tunnel only sets the VPN flag once the link is set up below; creating the device alone is
  // not waited on.
  test::TunDevice tunnel("office0", false);
  ASSERT_TRUE(tunnel.ok());
  sh("ip link set office0 up");
  ASSERT_TRUE(test::waitUntil([&] { return seen.back().isVpn; }, std::chrono::seconds(5)));
  // The tunnel is listed after the veth pair, and the ethernet flag stays set alongside the VPN
  // flag.
  EXPECT_THAT(seen.back().interfaces, ElementsAre("pm0", "pm1", "office0"));
  EXPECT_TRUE(seen.back().isEthernet);
}

TEST_F(PathMonitorNetns, NoHandlerNoUpdates) {
  // Never started, so its state must stay at the defaults of a new monitor.
  NetworkStatusMonitor withoutHandler(10ms);
  // A second monitor with a longer window shows when the first one's window has passed.
  NetworkStatusMonitor witness(100ms);
  std::vector<Seen> seen;
  witness.startMonitoring(recordInto(seen));
  ASSERT_TRUE(
      test::waitUntil([&] { return seen.size() == std::size_t(1); }, std::chrono::seconds(5)));
  // Once the witness reports the change, a 10 ms window would long since have closed, so a started
  // monitor would already have updated its flags.
  batch(kWiredUp);
  ASSERT_TRUE(test::waitUntil([&] { return seen.back().connected; }, std::chrono::seconds(5)));
  EXPECT_FALSE(withoutHandler.connected());
  EXPECT_TRUE(withoutHandler.availInterfaces().empty());
}

}  // namespace
}  // namespace kestro
