// The location source and the location delegate: nl80211 events built with libnl (this machine
// has no Wi-Fi), Qt Positioning replaying an NMEA file, and the updates driving the update check
// and the reports at the reference server.
#include <gtest/gtest.h>

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <QFile>
#include <QGeoPositionInfoSource>
#include <QNmeaPositionInfoSource>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "MachineTestSupport.h"
#include "app/LocationDelegate.h"
#include "app/linux/WifiLocationSource.h"
#include "support/LogCapture.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using app::WifiEvent;
using app::WifiLocationSource;
using app::WifiSurroundings;

// Lets Msg own a libnl message, so nlmsg_free runs however the test body ends, including after a
// failed ASSERT.
struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;

const unsigned char kAp1[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};

// One row of the parameterised test: the nl80211 command to put in the generic header, which
// attributes to add, and the event parseWifiEvent must return.
struct EventCase {
  const char* name;
  std::uint8_t cmd;
  bool withIfindex;
  bool withMac;
  std::optional<WifiEvent::Kind> kind;  // nothing: not an event of ours
};
// Makes gtest print a row by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

class Nl80211Events : public ::testing::TestWithParam<EventCase> {};

TEST_P(Nl80211Events, AreReadFromMulticastMessages) {
  const EventCase& c = GetParam();
  Msg msg(nlmsg_alloc());
  // The generic header is written before any attribute, so the attributes added next land in its
  // payload.
  genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, 0x1c, 0, 0, c.cmd, 1);
  if (c.withIfindex) nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3);
  if (c.withMac) nla_put(msg.get(), NL80211_ATTR_MAC, 6, kAp1);
  auto event = app::parseWifiEvent(msg.get());
  ASSERT_EQ(event.has_value(), c.kind.has_value());
  if (!event) return;
  EXPECT_EQ(event->kind, *c.kind);
  // Missing attributes read as ifindex 0 and no BSSID, as the without_attributes row checks; the
  // six MAC bytes come back as lowercase, colon-separated hex.
  EXPECT_EQ(event->ifindex, c.withIfindex ? 3 : 0);
  EXPECT_EQ(event->bssid,
            c.withMac ? std::optional<std::string>("a0:b1:c2:d3:e4:f5") : std::nullopt);
}

// The last two rows use commands that the parser must not turn into events; each row's name
// becomes the test's suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Messages, Nl80211Events,
    ::testing::Values(
        EventCase{"connect", NL80211_CMD_CONNECT, true, true, WifiEvent::Kind::connect},
        EventCase{"roam", NL80211_CMD_ROAM, true, true, WifiEvent::Kind::roam},
        EventCase{"disconnect", NL80211_CMD_DISCONNECT, true, false, WifiEvent::Kind::disconnect},
        EventCase{"scan_results", NL80211_CMD_NEW_SCAN_RESULTS, true, false,
                  WifiEvent::Kind::scanResults},
        EventCase{"without_attributes", NL80211_CMD_ROAM, false, false, WifiEvent::Kind::roam},
        EventCase{"scan_started", NL80211_CMD_TRIGGER_SCAN, true, false, std::nullopt},
        EventCase{"frame", NL80211_CMD_FRAME, true, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nl80211EventsBad, AMessageWithoutGenericHeaderIsNoEvent) {
  Msg msg(nlmsg_alloc());
  // Only a plain netlink header is written, with no generic header after it, and the parser must
  // report no event.
  nlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, 0x1c, 0, 0);
  EXPECT_FALSE(app::parseWifiEvent(msg.get()).has_value());
}

// A source on surroundings the test sets; every refresh and update is written down in order.
class Source : public ::testing::Test {
protected:
  // Isolates the source: surroundings come from the fixture field, refresh only records itself, no
  // positioning source is made, nl80211 is not followed, and both timers are set to a day, so no
  // timed update arrives unless a test shortens them.
  WifiLocationSource::Options options() {
    WifiLocationSource::Options o;
    o.readSurroundings = [this] { return surroundings; };
    o.refresh = [this] { steps.push_back("refresh"); };
    o.positionSource = [](QObject*) -> QGeoPositionInfoSource* { return nullptr; };
    o.followWifiEvents = false;
    o.firstUpdate = 24h;
    o.steadyUpdate = 24h;
    return o;
  }
  // Each update is appended after any refresh already recorded, so the order in steps shows
  // whether the refresh came first.
  void follow(WifiLocationSource& source) {
    QObject::connect(&source, &WifiLocationSource::locationUpdated,
                     [this](const QString& d) { steps.push_back("update " + d.toStdString()); });
  }

  // Tests change this field, and the source reads it afresh through readSurroundings on every
  // event.
  std::optional<WifiSurroundings> surroundings =
      WifiSurroundings{"a0:b1:c2:d3:e4:f5", {"a0:b1:c2:d3:e4:f5", "a0:b1:c2:d3:e4:f6"}};
  std::vector<std::string> steps;
};

TEST_F(Source, AChangeOfTheSurroundingsRefreshesBeforeItSignals) {
  WifiLocationSource source(options());
  follow(source);
  source.startUpdatingLocation();
  const WifiEvent scan{WifiEvent::Kind::scanResults, 3, std::nullopt};

  // The surroundings equal those read at start, so the source neither refreshes nor signals.
  source.handleWifiEvent(scan);  // nothing changed
  EXPECT_TRUE(steps.empty());

  // A roam: same network, new access point, no route change anywhere.
  surroundings->bssid = "a0:b1:c2:d3:e4:f6";
  source.handleWifiEvent({WifiEvent::Kind::roam, 3, "a0:b1:c2:d3:e4:f6"});
  EXPECT_EQ(steps,
            (std::vector<std::string>{"refresh",
                                      "update <Wi-Fi Optional(\"a0:b1:c2:d3:e4:f6\"), 2 access "
                                      "points in range>"}));

  steps.clear();
  surroundings->inRange.insert("a0:b1:c2:d3:e4:f7");  // a new access point in range
  source.handleWifiEvent(scan);
  // A new access point in range counts as a change on its own: one refresh and one update.
  EXPECT_EQ(steps.size(), 2u);

  steps.clear();
  // Surroundings that can no longer be read are a change too, described as no Wi-Fi interface.
  surroundings.reset();  // the interface went away
  source.handleWifiEvent({WifiEvent::Kind::disconnect, 3, std::nullopt});
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "update <no Wi-Fi interface>"}));
}

TEST_F(Source, AuthorizationAndTheTimedUpdates) {
  auto o = options();
  // The first update comes 50 ms after the start, then one every 300 ms.
  o.firstUpdate = 50ms;
  o.steadyUpdate = 300ms;
  WifiLocationSource source(o);
  follow(source);
  QSignalSpy authorization(&source, &WifiLocationSource::authorizationChanged);
  source.requestAlwaysAuthorization();
  source.startUpdatingLocation();
  ASSERT_TRUE(authorization.wait(1000));
  // The test expects the value 3 once authorization is requested.
  EXPECT_EQ(authorization.at(0).at(0).toInt(), 3);
  ASSERT_TRUE(waitFor([&] { return steps.size() >= 1; }, 250ms));  // soon after the start
  // Three steps within 2 s need the steady timer as well: one at about 50 ms, then about 350 ms
  // and 650 ms.
  ASSERT_TRUE(waitFor([&] { return steps.size() >= 3; }, 2s));     // then steadily
  // An unchanged machine is not refreshed by the timer: a wired computer keeps its LLDP ids.
  for (const auto& step : steps) EXPECT_NE(step, "refresh");
}

// This machine has no nl80211: the source says so once and runs on its timer.
TEST_F(Source, WithoutNl80211TheTimerStillDeliversUpdates) {
  auto o = options();
  // nl80211 is requested but absent here, so after the start followsWifiEvents is false and the
  // message is logged once.
  o.followWifiEvents = true;
  o.firstUpdate = 10ms;
  LogCapture log;
  WifiLocationSource source(o);
  follow(source);
  source.startUpdatingLocation();
  EXPECT_FALSE(source.followsWifiEvents());
  EXPECT_EQ(log.count("No Wi-Fi events on this computer"), 1u);
  // With the steady interval still a day, only the first update, due after 10 ms, arrives.
  EXPECT_TRUE(waitFor([&] { return steps.size() == 1; }, 1s));
}

// The NMEA checksum: XOR of the bytes between "$" and "*".
std::string nmea(const std::string& body) {
  // Worked example: body "A" gives sum 0x41 and "$A*41\r\n"; the tail takes six bytes with its
  // terminator, so the 8-byte buffer holds it.
  unsigned char sum = 0;
  for (char ch : body) sum ^= static_cast<unsigned char>(ch);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

TEST_F(Source, PositionUpdatesFromQtPositioningAreUpdatesToo) {
  QTemporaryDir dir;
  QString path = dir.filePath("track.nmea");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Three RMC sentences one second apart; the first expected update shows the first sentence's
    // fix and time.
    for (int s = 0; s < 3; ++s) {
      file.write(nmea("GPRMC,12000" + std::to_string(s) +
                      ".00,A,5231.2000,N,01324.3000,E,0.0,0.0,010124,,,A")
                     .c_str());
    }
  }
  auto o = options();
  // The NMEA source takes the parent it is given, and the file is parented to the NMEA source, so
  // both are released with the source that asked for them; simulation mode replays the sentences
  // at their recorded pace.
  o.positionSource = [path](QObject* parent) {
    auto* nmeaSource = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
    auto* file = new QFile(path, nmeaSource);
    file->open(QIODevice::ReadOnly);
    nmeaSource->setDevice(file);
    return nmeaSource;
  };
  WifiLocationSource source(o);
  follow(source);
  QSignalSpy authorization(&source, &WifiLocationSource::authorizationChanged);
  source.startUpdatingLocation();
  EXPECT_TRUE(source.hasPositionSource());
  ASSERT_TRUE(waitFor([&] { return steps.size() >= 2; }, 10s));
  EXPECT_EQ(steps[0], "update <+52.52000000,+13.40500000> @ 2024-01-01T12:00:00Z");
  // A source that delivers fixes raises no authorization change by itself.
  EXPECT_EQ(authorization.count(), 0);
}

// A positioning source that the user's desktop refuses.
class RefusedPositioning : public QGeoPositionInfoSource {
public:
  using QGeoPositionInfoSource::QGeoPositionInfoSource;
  QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
  PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
  int minimumUpdateInterval() const override { return 0; }
  Error error() const override { return AccessError; }
  void startUpdates() override {
    // The zero-delay timer delivers the error from the event loop after startUpdatingLocation has
    // returned, so the spy created before the start catches it.
    QTimer::singleShot(0, this, [this] { emit errorOccurred(AccessError); });
  }
  void stopUpdates() override {}
  void requestUpdate(int) override {}
};

TEST_F(Source, APositioningAccessErrorIsTheDeniedAuthorization) {
  auto o = options();
  o.positionSource = [](QObject* parent) { return new RefusedPositioning(parent); };
  WifiLocationSource source(o);
  QSignalSpy authorization(&source, &WifiLocationSource::authorizationChanged);
  source.startUpdatingLocation();
  ASSERT_TRUE(authorization.wait(1000));
  // The test expects an access error to be reported as the value 2.
  EXPECT_EQ(authorization.at(0).at(0).toInt(), 2);
}

// The delegate on the source's updates, against the reference server.
class Updates : public ::testing::Test {
protected:
  // Every test gets a fresh reference server with the client logged in against it; TearDown stops
  // the client first, so the requests still under way finish before the server is destroyed.
  void SetUp() override {
    server = std::make_unique<RefServer>();
    startClient(*server);
  }
  void TearDown() override {
    stopClient();
    server.reset();
  }
  std::unique_ptr<RefServer> server;
  RecordingDelegate notices;
  app::Delegate delegate;
};

TEST_F(Updates, TheUpdateCheckRunsOnTheFirstUpdateAndNotAgainWithin12Hours) {
  LogCapture log;
  // The first update triggers both the downloads check and a discover report.
  delegate.locationManagerDidUpdate("<first>");
  ASSERT_TRUE(waitForRequests(*server, kDownloadsEndpoint, 1));
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1));
  EXPECT_TRUE(
      log.hasLine("Kestro", "locationManager(_:didUpdateTo:from:)", "Got location: <first>"));
  // The later updates start only after the first report has finished.
  ASSERT_TRUE(waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; }));

  // Three more updates within the 12 hours: no new downloads request, and each one logs the
  // unchanged snapshot instead of sending it.
  for (int i = 0; i < 3; ++i) delegate.locationManagerDidUpdate("<later>");
  const std::string unchanged = "No network data changes detected, will not send location request.";
  ASSERT_TRUE(waitFor([&] { return log.count(unchanged) >= 3; }));
  EXPECT_EQ(server->requestsTo(kDownloadsEndpoint).size(), 1u);
  // Every update asks for a report; the unchanged snapshot is not sent again.
  EXPECT_EQ(server->requestsTo(kDiscoverEndpoint).size(), 1u);
  EXPECT_EQ(log.count(unchanged), 3u);
}

TEST_F(Updates, TheAuthorizationAlwaysRefreshesTheSnapshot) {
  LogCapture log;
  // A call with 4 logs the change without repopulating the network data; a call with 3 repopulates
  // it.
  delegate.locationManagerDidChangeAuthorization(4);
  EXPECT_EQ(log.count("NetworkData - populate()"), 0u);
  delegate.locationManagerDidChangeAuthorization(3);
  EXPECT_GE(log.count("NetworkData - populate()"), 1u);
  EXPECT_TRUE(log.hasLine("Kestro", "locationManager(_:didChangeAuthorization:)",
                          "Network change detected, auth status: 4"));
}

TEST_F(Updates, AFailedReportIsAcceptedOnALaterUpdateOnceTheServerRecovers) {
  // Every discover request gets status 500 until the overrides are cleared.
  server->setOverride(kDiscoverEndpoint, Override::withStatus(500));
  WifiLocationSource::Options o;
  // No surroundings and a no-op refresh: every update carries the same description, so only a
  // failed report that is not recorded as sent can make a later update send again.
  o.readSurroundings = [] { return std::optional<WifiSurroundings>(); };
  o.refresh = [] {};
  o.positionSource = [](QObject*) -> QGeoPositionInfoSource* { return nullptr; };
  o.followWifiEvents = false;
  o.firstUpdate = 10ms;
  o.steadyUpdate = 200ms;
  WifiLocationSource source(o);
  int updates = 0;
  QObject::connect(&source, &WifiLocationSource::locationUpdated, [&](const QString& d) {
    delegate.locationManagerDidUpdate(d.toStdString());
    ++updates;
  });
  source.startUpdatingLocation();
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, 1));
  waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });

  server->clearOverrides();
  const std::size_t failed = server->requestsTo(kDiscoverEndpoint).size();
  // Once the server has recovered, one of the timed updates, every 200 ms, sends the same snapshot
  // again.
  ASSERT_TRUE(waitForRequests(*server, kDiscoverEndpoint, failed + 1));
  waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
  // Accepted: the next updates find nothing new to send.
  const std::size_t accepted = server->requestsTo(kDiscoverEndpoint).size();
  const int before = updates;
  // Three more updates send nothing, because the accepted report has become the one to compare
  // against.
  ASSERT_TRUE(waitFor([&] { return updates >= before + 3; }));
  EXPECT_EQ(server->requestsTo(kDiscoverEndpoint).size(), accepted);
  EXPECT_EQ(LocationConnection::shared().requestsUnderWay(), 0u);
}

}  // namespace
}  // namespace kestro::test
