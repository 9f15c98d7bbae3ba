// Network-change handling against the real path monitor in a network namespace: a veth pair
// whose far end sits in a namespace of its own (the switch), lldpd announcing there, tcpdump
// capturing what the client's side sees, and the reference server receiving the reports.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "MachineTestSupport.h"
#include "app/LocationDelegate.h"
#include "app/NetworkChangeHandler.h"
#include "app/linux/WifiLocationSource.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/linux/LldpCapture.h"
#include "records/Defaults.h"
#include "support/LldpdConfig.h"
#include "support/LogCapture.h"
#include "support/PcapFrames.h"
#include "support/WaitUntil.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using app::NetworkChangeHandler;

const bool kHelperFromBuildTree = setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1) == 0;

// A switch port: the far end of a veth pair in a namespace of its own, 10.9.<net>.1, where
// lldpd can announce itself every second. The near end is up, without an address until
// address() or route().
class Switch {
public:
  Switch(const std::string& near, int net) : near_(near), net_(std::to_string(net)) {
    ns_ = "kestro-sw" + std::to_string(getpid()) + "-" + near;
    sh("ip netns add " + ns_);
    sh("ip link add " + near + " type veth peer name far0 netns " + ns_);
    in("ip link set far0 up");
    in("ip addr add 10.9." + net_ + ".1/24 dev far0");
    sh("ip link set " + near + " up");
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::ExeOther);
  }
  ~Switch() {
    if (lldpd_.state() != QProcess::NotRunning) {
      lldpd_.kill();
      lldpd_.waitForFinished(5000);
    }
    std::system(
        ("ip netns del " + ns_ + " 2>/dev/null; ip link del " + near_ + " 2>/dev/null").c_str());
  }

  void in(const std::string& command) { sh("ip netns exec " + ns_ + " " + command); }
  // The client's address on this switch's network: its link reaches the network's servers.
  void address() { sh("ip addr replace 10.9." + net_ + ".2/24 dev " + near_); }
  // The address and the client's default route through this switch.
  void route() {
    address();
    sh("ip route add default via 10.9." + net_ + ".1 dev " + near_);
  }

  void startLldpd() {
    const QString config = test::writeLldpdConfig(dir_.path());
    ASSERT_FALSE(config.isEmpty());
    QString socket = dir_.filePath("lldpd.socket");
    lldpd_.start("ip", {"netns", "exec", QString::fromStdString(ns_), "lldpd", "-d", "-I", "far0",
                        "-u", socket, "-O", config});
    ASSERT_TRUE(lldpd_.waitForStarted(5000));
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(socket); }));
  }

private:
  std::string near_, net_, ns_;
  QTemporaryDir dir_;
  QProcess lldpd_;
};

// What a case does to the path once the monitor has seen the first one.
enum class Action {
  linkDown,    // satisfied -> not satisfied
  linkDownUp,  // satisfied -> not satisfied -> satisfied again within the check delay
  routeUp,     // not satisfied -> satisfied wired path
  wifiByHand,  // monitor flags set by hand to a satisfied Wi-Fi path (no Wi-Fi here)
};

struct Case {
  const char* name;
  Action action;
  bool sleeping = false;
  std::int64_t lldpTimeput = 0;
  bool captureAllowed = true;
  bool lldpd = false;
  std::chrono::milliseconds minute{60s};
  // Expectations.
  bool offline = false;
  std::size_t connectionNotices = 0;
  std::size_t reports = 0;
  bool lldpInReport = false;
  std::size_t permissionAsked = 0;
  const char* logLine = nullptr;  // a line of the handler's that must be there
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class NetworkChange : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "needs root: runs in a network namespace";
    sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    server = std::make_unique<RefServer>();
    startClient(*server);
    if (HasFatalFailure()) return;
    NetworkData::shared().reset();
  }
  void TearDown() override {
    linuxnet::LldpCapture::shared().stopAll();
    monitor.reset();
    if (server) stopClient();
    context.reset();
  }

  NetworkChangeHandler handler(const Case& c) {
    NetworkChangeHandler::Options options;
    options.connectionCheckDelay = 1s;
    options.lldpMinute = c.minute;
    options.lldpEnabled = [this, allowed = c.captureAllowed] {
      ++permissionAsked;
      return allowed;
    };
    return NetworkChangeHandler(
        delegate, [this] { ++pathAvailable; }, *context, options);
  }

  // Starts the monitor with the handler; it runs once on the path the monitor finds.
  void startMonitor(NetworkChangeHandler h) {
    monitor = std::make_unique<NetworkStatusMonitor>(50ms);
    monitor->startMonitoring([this, h](NetworkStatusMonitor& m) mutable {
      ++runs;
      h(m);
    });
    ASSERT_TRUE(waitFor([this] { return runs >= 1; }));
  }

  // The monitor started on a path handled as if asleep, then the wired path through `port`
  // handled once.
  void routeThrough(Switch& port, NetworkChangeHandler h) {
    AppState::shared().sleeping = true;
    startMonitor(h);
    AppState::shared().sleeping = false;
    port.route();
    ASSERT_TRUE(waitFor([&] { return runs >= 2; }));
  }

  std::size_t connectionNotices() const { return delegate.count("Connection issue"); }

  std::unique_ptr<RefServer> server;
  RecordingDelegate delegate;
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
  std::unique_ptr<NetworkStatusMonitor> monitor;
  int runs = 0;
  int permissionAsked = 0;
  int pathAvailable = 0;
};

TEST_P(NetworkChange, EdgeCases) {
  const Case c = GetParam();
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  AppState& state = AppState::shared();
  NetworkChangeHandler h = handler(c);

  Switch port("nc0", 0);
  if (c.lldpd) port.startLldpd();
  if (HasFatalFailure()) return;
  QProcess tcpdump;
  QTemporaryDir dir;
  QString pcap = dir.filePath("lldp.pcap");
  if (c.lldpd) {
    tcpdump.start("tcpdump",
                  {"-i", "nc0", "-c", "1", "-U", "-Z", "root", "-w", pcap, "ether proto 0x88cc"});
    ASSERT_TRUE(tcpdump.waitForStarted(5000));
    QByteArray err;
    ASSERT_TRUE(test::waitUntil([&] {
      return (err += tcpdump.readAllStandardError()).contains("listening on");
    })) << err.toStdString();
  }
  bool startSatisfied = c.action != Action::routeUp;
  if (c.action == Action::wifiByHand) port.address();
  if (c.action == Action::linkDown || c.action == Action::linkDownUp) port.route();

  // The first path is handled as if asleep, so the case starts from a quiet state.
  state.sleeping = true;
  startMonitor(h);
  // The kernel reports the carrier up to a second after the link went up; the case starts once
  // the path holds the interface.
  ASSERT_TRUE(waitFor([&] { return !monitor->availInterfaces().empty(); }, 5s));
  ASSERT_EQ(monitor->connected(), startSatisfied);
  state.sleeping = c.sleeping;
  state.offline = c.action == Action::wifiByHand;
  const int before = runs;
  LogCapture log;
  std::unique_ptr<NetworkStatusMonitor> byHand;

  switch (c.action) {
    case Action::linkDown: sh("ip link set nc0 down"); break;
    case Action::linkDownUp:
      sh("ip link set nc0 down");
      ASSERT_TRUE(waitFor([&] { return runs > before; }));
      sh("ip link set nc0 up");
      port.route();
      ASSERT_TRUE(waitFor([&] { return monitor->connected(); }));
      break;
    case Action::routeUp: port.route(); break;
    case Action::wifiByHand:
      // A monitor of its own, which the kernel's path changes do not touch.
      byHand = std::make_unique<NetworkStatusMonitor>(50ms);
      byHand->setConnected(true);
      byHand->setIsWifi(true);
      byHand->setIsEthernet(false);
      h(*byHand);
      ++runs;
      break;
  }
  ASSERT_TRUE(waitFor([&] { return runs > before; }));

  // Nothing is posted before the check delay; the notice, where due, right after it.
  EXPECT_EQ(connectionNotices(), 0u);
  if (c.reports > 0) {
    ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, c.reports, 20s)) << log.all();
  }
  waitFor([] { return false; }, 1500ms);
  EXPECT_EQ(connectionNotices(), c.connectionNotices);
  if (c.connectionNotices) {
    const auto& notice = delegate.notices.back();
    EXPECT_EQ(notice.body, "Unable to connect to network.");
    EXPECT_EQ(notice.subtitle, std::nullopt);
    EXPECT_FALSE(notice.action);
  }
  EXPECT_EQ(state.offline, c.offline);
  EXPECT_EQ(permissionAsked, static_cast<int>(c.permissionAsked));
  auto devices = reportedDevices(*server);
  EXPECT_EQ(devices.size(), c.reports) << log.all();
  if (c.logLine) {
    EXPECT_TRUE(log.hasLine("Kestro", "init()", c.logLine)) << log.all();
  }
  if (c.sleeping) {
    // Not a word from the handler, and no refresh.
    EXPECT_EQ(log.count("Kestro - init()"), 0u) << log.all();
    EXPECT_EQ(log.count("NetworkData - populate()"), 0u);
    EXPECT_EQ(pathAvailable, 0);
  }
  if (c.action == Action::wifiByHand) {
    EXPECT_EQ(log.count("NetworkData - populate()"), 1u);  // refreshed, and nothing sent
    EXPECT_EQ(NetworkData::shared().ipList(), (std::set<std::string>{"10.9.0.2"}));
  }
  if (!c.offline && !c.sleeping) {
    EXPECT_GE(pathAvailable, 1);
  }
  if (devices.empty()) return;

  const nlohmann::json& device = devices.back();
  EXPECT_EQ(device["ipList"][0]["ip"], "10.9.0.2");
  EXPECT_EQ(device.contains("lldpSet"), c.lldpInReport) << device.dump();
  if (c.lldpd) {
    ASSERT_TRUE(test::waitUntil([&] { return tcpdump.state() == QProcess::NotRunning; },
                                std::chrono::seconds(15)));
    auto frames = pcapFrames(pcap);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(device["lldpSet"][0]["chassisID"], tlvBytes(frames[0], 1).toBase64().toStdString());
    EXPECT_EQ(device["lldpSet"][0]["portID"], tlvBytes(frames[0], 2).toBase64().toStdString());
  }
  // Whichever way the report went out, the run's waiting timer is over.
  EXPECT_EQ(h.waitingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NetworkChange,
    ::testing::Values(
        Case{.name = "sleeping", .action = Action::linkDown, .sleeping = true},
        Case{.name = "lost_then_notice",
             .action = Action::linkDown,
             .offline = true,
             .connectionNotices = 1,
             .logLine = "Network connection lost"},
        Case{.name = "lost_and_back_within_the_delay", .action = Action::linkDownUp, .reports = 1},
        Case{.name = "wifi_path_refreshes_only",
             .action = Action::wifiByHand,
             .logLine = "WiFi connection detected in nil..."},
        Case{.name = "wired_without_lldp_wait",
             .action = Action::routeUp,
             .reports = 1,
             .logLine = "LLDP disabled or permissions not set, skipping searching for LLDP frames"},
        Case{.name = "wired_without_capture_permission",
             .action = Action::routeUp,
             .lldpTimeput = 2,
             .captureAllowed = false,
             .reports = 1,
             .permissionAsked = 1,
             .logLine = "LLDP disabled or permissions not set, skipping searching for LLDP frames"},
        Case{.name = "wired_with_lldp_frame",
             .action = Action::routeUp,
             .lldpTimeput = 1,
             .lldpd = true,
             .reports = 1,
             .lldpInReport = true,
             .permissionAsked = 1,
             .logLine = "LLDP timeout: 1 minutes"},
        Case{.name = "wired_with_lldp_and_no_frame",
             .action = Action::routeUp,
             .lldpTimeput = 2,
             .minute = 1s,
             .reports = 1,
             .permissionAsked = 1,
             .logLine = "LLDP timeout: 2 minutes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The waiting time in "minutes" of the test's length: nothing before it runs out, then the report.
TEST_F(NetworkChange, WithoutAFrameTheReportWaitsForTheTimer) {
  Case c{.name = "timer", .action = Action::routeUp, .lldpTimeput = 2, .minute = 1s};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);
  Switch port("nc0", 0);
  routeThrough(port, h);
  if (HasFatalFailure()) return;
  EXPECT_EQ(h.waitingTimers(), 1u);
  // 2 "minutes" of 1 s each: nothing before, the report after.
  waitFor([] { return false; }, 1200ms);
  EXPECT_EQ(server->requestsTo(kDiscoverEndpoint).size(), 0u);
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1, 5s));
  EXPECT_EQ(h.waitingTimers(), 0u);
  EXPECT_EQ(NetworkData::shared().name(), std::string("nc0"));  // the single interface
}

// The link flaps before the switch has answered. The first run's wait must not end the second
// run's: its report would carry the refreshed snapshot without the switch, and the switch's
// answer a moment later a second report of the same place.
TEST_F(NetworkChange, AFlapEndsTheEarlierWaitAndTheSwitchIsReportedOnce) {
  Case c{.name = "flap", .action = Action::routeUp, .lldpTimeput = 2, .minute = 5s};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);
  Switch port("nc0", 0);
  routeThrough(port, h);
  if (HasFatalFailure()) return;
  QElapsedTimer sinceFirstRun;
  sinceFirstRun.start();

  waitFor([] { return false; }, 5s);
  const int beforeFlap = runs;
  sh("ip link set nc0 down");
  ASSERT_TRUE(waitFor([&] { return runs > beforeFlap; }));
  sh("ip link set nc0 up");
  port.route();
  ASSERT_TRUE(waitFor([&] { return monitor->connected(); }));
  EXPECT_EQ(h.waitingTimers(), 1u);

  // Past the end of the first run's wait: nothing was sent.
  waitFor([] { return false; }, 10500ms - std::chrono::milliseconds(sinceFirstRun.elapsed()));
  EXPECT_EQ(server->requestsTo(kDiscoverEndpoint).size(), 0u);
  EXPECT_EQ(h.waitingTimers(), 1u);

  port.startLldpd();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1, 10s));
  waitFor([] { return false; }, 2s);
  const auto devices = reportedDevices(*server);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].contains("lldpSet")) << devices[0].dump();
  EXPECT_EQ(h.waitingTimers(), 0u);
}

// A computer without Wi-Fi moves from one switch to another. After the move the reports carry
// the second switch, or no switch while its frame is awaited, but never the first one.
TEST_F(NetworkChange, AMoveBetweenSwitchesNeverReportsTheFirstSwitchAgain) {
  Case c{.name = "move", .action = Action::routeUp, .lldpTimeput = 2, .minute = 1s};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);

  auto first = std::make_unique<Switch>("nc0", 0);
  first->startLldpd();
  if (HasFatalFailure()) return;
  AppState::shared().sleeping = true;
  startMonitor(h);
  AppState::shared().sleeping = false;
  first->route();
  std::string firstChassis;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& d : reportedDevices(*server)) {
          if (d.contains("lldpSet")) firstChassis = d["lldpSet"][0]["chassisID"];
        }
        return !firstChassis.empty();
      },
      20s));
  const std::size_t beforeMove = server->requestsTo(kDiscoverEndpoint).size();

  // Unplugged from the first switch, plugged into the second one, which announces itself late.
  first.reset();
  ASSERT_TRUE(waitFor([&] { return !monitor->connected(); }));
  Switch second("nd0", 1);
  second.route();
  ASSERT_TRUE(waitFor([&] { return monitor->connected(); }));
  // The wait runs out first: a report of the new place, without a switch.
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, beforeMove + 1, 10s));
  second.startLldpd();
  if (HasFatalFailure()) return;
  std::string secondChassis;
  ASSERT_TRUE(waitFor(
      [&] {
        auto devices = reportedDevices(*server);
        const auto& last = devices.back();
        if (last.contains("lldpSet")) secondChassis = last["lldpSet"][0]["chassisID"];
        return !secondChassis.empty();
      },
      20s));

  EXPECT_NE(secondChassis, firstChassis);
  auto devices = reportedDevices(*server);
  for (std::size_t i = beforeMove; i < devices.size(); ++i) {
    const auto& d = devices[i];
    EXPECT_EQ(d["ipList"][0]["ip"], "10.9.1.2") << d.dump();
    if (d.contains("lldpSet")) {
      EXPECT_NE(d["lldpSet"][0]["chassisID"], firstChassis) << d.dump();
    }
  }
}

// A wait stored above what Settings offers (by hand, or by another release) is searched for as
// long as the longest one offered, and the capture helper outlives that wait by its margin.
TEST(NetworkChangeWait, AStoredWaitAboveTheLongestIsClampedAndTheHelperOutlivesIt) {
  QTemporaryDir dir;
  const QString teller = dir.filePath("kestro-lldp-capture");
  {
    QFile file(teller);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho \"lifetime $3\" >&2\nexit 1\n");
  }
  QFile::setPermissions(teller, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Restored however the test ends: a failed assertion returns early.
  const auto restore = qScopeGuard([stored = defaults().integer("lldpTimeput")] {
    setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1);
    defaults().setInteger("lldpTimeput", stored);
  });
  setenv("KESTRO_LLDP_CAPTURE", teller.toUtf8().constData(), 1);
  defaults().setInteger("lldpTimeput", 45);

  RecordingDelegate notices;
  QObject context;
  NetworkChangeHandler::Options options;
  options.lldpMinute = 1s;
  options.lldpEnabled = [] { return true; };
  options.lldpInterfaces = [] { return std::vector<std::string>{"eth9"}; };
  NetworkChangeHandler h(notices, {}, context, options);
  NetworkStatusMonitor wired(50ms);
  wired.setConnected(true);
  wired.setIsEthernet(true);
  wired.setAvailInterfaces({"eth9"});
  LogCapture log;
  h(wired);
  EXPECT_TRUE(log.hasLine("Kestro", "init()", "LLDP timeout: 10 minutes")) << log.all();
  EXPECT_EQ(log.count("Stored LLDP timeout of 45 minutes is outside 0 to 10, using 10"), 1u);
  // 10 "minutes" of 1 s each, and the margin.
  ASSERT_TRUE(waitFor([&] { return log.count("with error lifetime 70") == 1u; }, 5s)) << log.all();
  EXPECT_EQ(h.waitingTimers(), 1u);
}

// A laptop on a wired dock with Wi-Fi on. Once the switch has answered, scans that change the
// access points in range refresh the snapshot for the location updates: their reports keep the
// switch while the dock's link is up, and drop it once the link has lost its carrier.
TEST_F(NetworkChange, WifiScansOnADockKeepTheSwitchWhileItsLinkIsUp) {
  Case c{.name = "dock", .action = Action::routeUp, .lldpTimeput = 1};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);
  Switch port("nc0", 0);
  port.startLldpd();
  if (HasFatalFailure()) return;
  routeThrough(port, h);
  if (HasFatalFailure()) return;
  nlohmann::json lldpSet;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& d : reportedDevices(*server)) {
          if (d.contains("lldpSet")) lldpSet = d["lldpSet"];
        }
        return !lldpSet.is_null();
      },
      20s));
  // From here on only the location updates refresh the snapshot.
  monitor.reset();
  waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
  const std::size_t docked = server->requestsTo(kDiscoverEndpoint).size();

  std::optional<app::WifiSurroundings> surroundings =
      app::WifiSurroundings{"a0:b1:c2:d3:e4:f5", {"a0:b1:c2:d3:e4:f5"}};
  app::WifiLocationSource::Options o;
  o.readSurroundings = [&] { return surroundings; };
  o.positionSource = [](QObject*) -> QGeoPositionInfoSource* { return nullptr; };
  o.followWifiEvents = false;
  o.firstUpdate = 24h;
  o.steadyUpdate = 24h;
  app::WifiLocationSource source(o);
  app::Delegate location;
  QObject::connect(&source, &app::WifiLocationSource::locationUpdated,
                   [&](const QString& d) { location.locationManagerDidUpdate(d.toStdString()); });
  source.startUpdatingLocation();
  const app::WifiEvent scan{app::WifiEvent::Kind::scanResults, 3, std::nullopt};

  // The dock's link got a second address meanwhile, so the refreshed snapshot is sent.
  sh("ip addr add 10.9.0.3/24 dev nc0");
  surroundings->inRange.insert("a0:b1:c2:d3:e4:f6");
  source.handleWifiEvent(scan);
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, docked + 1, 10s));
  auto devices = reportedDevices(*server);
  EXPECT_EQ(devices.back()["ipList"].size(), 2u) << devices.back().dump();
  EXPECT_EQ(devices.back()["lldpSet"], lldpSet) << devices.back().dump();

  // Undocked: the switch's port goes dark.
  port.in("ip link set far0 down");
  ASSERT_TRUE(waitFor([] { return !linkHasCarrier("nc0"); }, 5s));
  surroundings->inRange.insert("a0:b1:c2:d3:e4:f7");
  source.handleWifiEvent(scan);
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, docked + 2, 10s));
  devices = reportedDevices(*server);
  EXPECT_FALSE(devices.back().contains("lldpSet")) << devices.back().dump();
}

// A computer that runs containers: 50 veth pairs without an address (with their link-local IPv6
// addresses, which the report lists) beside the switch's link and a second addressed link
// without LLDP. Only the two addressed links are searched, and the switch's answer ends the
// other search.
TEST_F(NetworkChange, ContainerLinksAreNotSearchedAndTheSwitchEndsTheOtherSearch) {
  Case c{.name = "containers", .action = Action::routeUp, .lldpTimeput = 1};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);
  constexpr int kPairs = 50;
  sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=0");
  sh("for i in $(seq 0 " + std::to_string(kPairs - 1) +
     "); do echo \"link add ct$i type veth peer name cp$i\"; echo \"link set ct$i up\";"
     " echo \"link set cp$i up\"; done | ip -batch -");
  sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
  struct RemovePairs {
    ~RemovePairs() {
      std::system(("for i in $(seq 0 " + std::to_string(kPairs - 1) +
                   "); do echo \"link del ct$i\"; done | ip -force -batch - 2>/dev/null")
                      .c_str());
    }
  } removePairs;
  ASSERT_TRUE(waitFor([] { return listActiveInterfaceAddresses().size() >= 2 * kPairs; }, 10s));
  Switch quiet("nd0", 1);
  quiet.address();
  Switch port("nc0", 0);
  port.startLldpd();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([] { return linkHasCarrier("nc0") && linkHasCarrier("nd0"); }, 5s));
  LogCapture log;
  routeThrough(port, h);
  if (HasFatalFailure()) return;

  EXPECT_EQ(log.count("Searching for LLDP data in"), 2u) << log.all();
  EXPECT_EQ(log.count("Searching for LLDP data in nc0..."), 1u);
  EXPECT_EQ(log.count("Searching for LLDP data in nd0..."), 1u);
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 2u);
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1, 20s)) << log.all();
  const auto devices = reportedDevices(*server);
  EXPECT_TRUE(devices.back().contains("lldpSet")) << devices.back().dump();
  EXPECT_EQ(NetworkData::shared().lldpInterface(), std::string("nc0"));
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 0u);
  EXPECT_EQ(log.count("Searching for LLDP data in"), 2u) << log.all();
}

// A network that routes only to its own servers: an address on the link and no default route.
// The link counts as connected, the report goes out and no connection notice is shown.
TEST_F(NetworkChange, AnAddressedLinkWithoutADefaultRouteIsConnected) {
  Case c{.name = "no_default_route", .action = Action::routeUp};
  defaults().setInteger("lldpTimeput", c.lldpTimeput);
  NetworkChangeHandler h = handler(c);
  Switch port("nc0", 0);
  AppState::shared().sleeping = true;
  startMonitor(h);
  AppState::shared().sleeping = false;
  ASSERT_FALSE(monitor->connected());
  port.address();
  ASSERT_TRUE(waitFor([&] { return runs >= 2; }));
  EXPECT_TRUE(monitor->connected());
  EXPECT_TRUE(monitor->isEthernet());
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1, 10s));
  waitFor([] { return false; }, 1500ms);  // past the connection check
  EXPECT_EQ(connectionNotices(), 0u);
  EXPECT_FALSE(AppState::shared().offline);
  EXPECT_EQ(pathAvailable, 1);
  EXPECT_EQ(reportedDevices(*server).back()["ipList"][0]["ip"], "10.9.0.2");
}

// The connection check after a change reads the monitor: it ends with the monitor, and with the
// handler's context.
TEST(NetworkChangeCheck, TheCheckEndsWithTheMonitorOrTheContext) {
  struct Row {
    const char* name;
    bool monitorKept;
    bool contextKept;
    std::size_t notices;
  };
  for (const Row& row : {Row{"both_kept", true, true, 1}, Row{"monitor_gone", false, true, 0},
                         Row{"context_gone", true, false, 0}}) {
    SCOPED_TRACE(row.name);
    RecordingDelegate notices;
    auto context = std::make_unique<QObject>();
    NetworkChangeHandler::Options options;
    options.connectionCheckDelay = 100ms;
    NetworkChangeHandler h(notices, {}, *context, options);
    auto offline = std::make_unique<NetworkStatusMonitor>(50ms);
    h(*offline);
    if (!row.monitorKept) offline.reset();
    if (!row.contextKept) context.reset();
    waitFor([] { return false; }, 400ms);
    EXPECT_EQ(notices.count("Connection issue"), row.notices);
  }
  AppState::shared().offline = false;
}

}  // namespace
}  // namespace kestro::test
