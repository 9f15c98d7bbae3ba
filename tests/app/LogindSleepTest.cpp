// Sleep and wake through logind: python3-dbusmock's logind template on a private system bus, the
// delegate's sleep listener, and reports reaching the reference server from a network namespace.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QUuid>

#include "DesktopPeers.h"
#include "MachineTestSupport.h"
#include "app/AppDelegate.h"
#include "app/NetworkChangeHandler.h"
#include "app/linux/LogindSleepMonitor.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "records/Defaults.h"
#include "support/LogCapture.h"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using app::AppDelegate;
using app::LogindSleepMonitor;

// One row of logind's ListInhibitors reply; the reader below drops the uid and pid.
struct Inhibitor {
  QString what, who, why, mode;
};

class LogindSleep : public ::testing::Test {
protected:
  // Pointing DBUS_SYSTEM_BUS_ADDRESS at the private bus means every later connection to the system
  // bus, the monitor's included, reaches the mock instead of the host's logind.
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
  }

  void startLogind(const QString& parameters = {}) {
    // Starts the dbusmock logind template as a system-bus service on the private bus; parameters
    // is the template's JSON, used below to start it already preparing for sleep.
    logind = std::make_unique<DbusMock>(bus, "logind", "org.freedesktop.login1", true, parameters);
    ASSERT_TRUE(logind->ok()) << logind->error().toStdString();
  }

  // A connection to the system bus as the client makes one: from DBUS_SYSTEM_BUS_ADDRESS.
  QDBusConnection systemBus() {
    // Each call gets a random name, because Qt would hand back an existing connection of the same
    // name rather than open a new one.
    return QDBusConnection::connectToBus(
        QDBusConnection::SystemBus,
        "kestro-system-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
  }

  // The mock's EmitSignal broadcasts PrepareForSleep with one boolean argument: true before
  // suspend, false after resume.
  void emitPrepareForSleep(bool start) {
    QDBusMessage signal =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.DBus.Mock", "EmitSignal");
    signal << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep")
           << QString("b") << QVariantList{QVariant(start)};
    QDBusMessage reply = control.call(signal);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

  std::vector<Inhibitor> inhibitors() {
    QDBusMessage reply = control.call(
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListInhibitors"));
    std::vector<Inhibitor> out;
    // An error reply or a reply without arguments gives an empty list, which callers read as
    // nothing inhibited.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      Inhibitor i;
      uint uid = 0, pid = 0;
      list.beginStructure();
      list >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
      list.endStructure();
      out.push_back(i);
    }
    list.endArray();
    return out;
  }

  PrivateBus bus;
  std::unique_ptr<DbusMock> logind;
  // The test's own connection, kept apart from the monitor's, for driving the mock and reading
  // inhibitors.
  QDBusConnection control = bus.connect("test-control");
  std::vector<AppDelegate::SleepEvent> events;
  // Records the events in arrival order; the tests index into this list.
  LogindSleepMonitor::Listener record = [this](AppDelegate::SleepEvent e) { events.push_back(e); };
};

TEST_F(LogindSleep, ADelayInhibitorIsHeldWhileAwakeOnly) {
  startLogind();
  LogindSleepMonitor monitor(record, systemBus());
  ASSERT_TRUE(monitor.start());
  // Both views are awaited, because the inhibitor is taken asynchronously after start returns.
  ASSERT_TRUE(waitFor([&] { return inhibitors().size() == 1 && monitor.holdsInhibitor(); }));
  EXPECT_EQ(inhibitors()[0].what, "sleep");
  EXPECT_EQ(inhibitors()[0].mode, "delay");
  EXPECT_EQ(inhibitors()[0].who, "Kestro");
  EXPECT_TRUE(events.empty());

  // Going to sleep: the step runs, then the machine may suspend.
  emitPrepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], AppDelegate::SleepEvent::willSleep);
  // The delay inhibitor is released once willSleep has been delivered, which lets the suspend go
  // on.
  EXPECT_TRUE(waitFor([&] { return inhibitors().empty(); }));
  EXPECT_FALSE(monitor.holdsInhibitor());

  emitPrepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1], AppDelegate::SleepEvent::didWake);
  // On wake the monitor takes a new inhibitor for the next sleep.
  EXPECT_TRUE(waitFor([&] { return inhibitors().size() == 1 && monitor.holdsInhibitor(); }));
}

TEST_F(LogindSleep, ASleepUnderWayAtStartIsDeliveredAndNothingInhibited) {
  // The mock starts with PreparingForSleep set: willSleep is delivered at once, and the 300 ms
  // wait below shows that no inhibitor is taken afterwards.
  startLogind(R"({"PreparingForSleep": true})");
  LogindSleepMonitor monitor(record, systemBus());
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], AppDelegate::SleepEvent::willSleep);
  waitFor([] { return false; }, 300ms);
  EXPECT_TRUE(inhibitors().empty());
  EXPECT_FALSE(monitor.holdsInhibitor());
}

TEST_F(LogindSleep, WithoutLogindOrBusItSaysSoOnceAndNeverSleeps) {
  LogCapture log;
  {
    // A system bus without logind.
    LogindSleepMonitor monitor(record, systemBus());
    // start succeeds on a bus that has no logind; the absence is logged once, asynchronously.
    EXPECT_TRUE(monitor.start());
    ASSERT_TRUE(waitFor([&] { return log.count("logind not reachable") == 1; })) << log.all();
    EXPECT_FALSE(monitor.holdsInhibitor());
  }
  {
    // No system bus at all.
    LogindSleepMonitor monitor(record, QDBusConnection::connectToBus(
                                           QString("unix:path=/nonexistent/bus"), "kestro-no-bus"));
    // An unreachable bus address makes start fail outright.
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(log.count("No system bus, sleep and wake are not followed"), 1u);
  }
  EXPECT_TRUE(events.empty());
  // Neither monitor delivered an event, so the shared sleeping flag stays clear.
  EXPECT_FALSE(AppState::shared().sleeping);
}

// The whole road, plugged in as the composition does: the observer hook on the system bus, the
// handler on the shared path monitor in a network namespace, reports at the reference server.
TEST_F(LogindSleep, SleepStopsReportsAndWakeReportsWhatChangedMeanwhile) {
  if (!enterPrivateNetwork()) GTEST_SKIP() << "needs root: runs in a network namespace";
  startLogind();
  RefServer server;
  startClient(server);
  if (HasFatalFailure()) return;
  // An lldpTimeput of 0 lets reports go out without waiting for LLDP frames.
  defaults().setInteger("lldpTimeput", 0);
  // A veth pair with a default route through its peer gives the namespace a wired path; the
  // monitor's first run reports it, and that is the discover request awaited below.
  sh("ip link add sw0 type veth peer name sw1 && ip link set sw1 up && "
     "ip addr add 10.8.0.1/24 dev sw1 && ip addr add 10.8.0.2/24 dev sw0 && ip link set sw0 up && "
     "ip route add default via 10.8.0.1 dev sw0");

  AppDelegate delegate(AppDelegate::Hooks{});
  // The observer hook is installed the way the composition installs it, then called to start
  // following sleep.
  delegate.hooks().observeSleepAndWake = LogindSleepMonitor::observerFor(delegate);
  NetworkStatusMonitor::shared().startMonitoring(app::NetworkChangeHandler(delegate));
  ASSERT_TRUE(waitForRequests(server, kDiscoverEndpoint, 1));
  delegate.hooks().observeSleepAndWake();
  ASSERT_TRUE(waitFor([&] { return inhibitors().size() == 1; }));

  emitPrepareForSleep(true);
  ASSERT_TRUE(waitFor([] { return AppState::shared().sleeping; }));
  EXPECT_TRUE(waitFor([&] { return inhibitors().empty(); }));

  // Moved while asleep: the path change is dropped, and so is any report trigger.
  LogCapture log;
  // A second address while asleep: the monitor sees the change, but the handler logs nothing, and
  // a report requested directly is dropped without waiting for a token.
  sh("ip addr add 10.8.0.3/24 dev sw0");
  ASSERT_TRUE(waitFor([&] { return log.count("Network status changed...") >= 1; }));
  // Dropped at once: nothing sent, nothing left waiting for a token.
  const std::size_t underWay = LocationConnection::shared().requestsUnderWay();
  LocationConnection::shared().sendNetDiscoRequest();
  EXPECT_EQ(LocationConnection::shared().requestsUnderWay(), underWay);
  EXPECT_EQ(server.requestsTo(kDiscoverEndpoint).size(), 1u);
  EXPECT_EQ(log.count("Kestro - init()"), 0u);

  emitPrepareForSleep(false);
  // On wake a second report goes out, and its interface lists the address that the first report
  // lacked.
  ASSERT_TRUE(waitForRequests(server, kDiscoverEndpoint, 2));
  EXPECT_FALSE(AppState::shared().sleeping);
  auto devices = reportedDevices(server);
  ASSERT_EQ(devices.size(), 2u);
  auto ips = [](const nlohmann::json& device) {
    std::set<std::string> out;
    for (const auto& ip : device["ipList"]) out.insert(ip["ip"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ips(devices[0]).count("10.8.0.3"), 0u);
  EXPECT_EQ(ips(devices[1]).count("10.8.0.3"), 1u);
  EXPECT_TRUE(log.hasLine("AppDelegate", "sleepListener(_:)", "Computer woke from sleep"));
  EXPECT_TRUE(waitFor([&] { return inhibitors().size() == 1; }));
  stopClient();
}

}  // namespace
}  // namespace kestro::test
