/*
 * Checks that only one launch at a time can claim a SingleInstance, and that a later launch can
 * signal the first. One test uses a private D-Bus, with each launch on its own named connection.
 * The other uses a connection that never reached a bus, so a lock file in a temporary runtime
 * directory decides the claim. In both tests, ending the first instance frees the claim for a
 * third.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include "DesktopPeers.h"
#include "app/linux/SingleInstance.h"
#include "server/ServerTestSupport.h"

using kestro::app::SingleInstance;
using kestro::test::PrivateBus;
using kestro::test::waitFor;
using namespace std::chrono_literals;

namespace {

// Connections of this process to a private bus, each as a launch of its own would have.
class Launches {
public:
  explicit Launches(const PrivateBus& bus) : bus_(bus) {}
  ~Launches() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
  }
  // Each call adds a fresh UUID-based connection name, so the bus sees a separate client per
  // launch; the destructor disconnects every name handed out.
  QDBusConnection next() {
    names_ << "launch-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    return bus_.connect(names_.back());
  }

private:
  const PrivateBus& bus_;
  QStringList names_;
};

TEST(SingleInstanceTest, ALaterLaunchFindsTheNameTakenAndTellsTheFirst) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  Launches launches(bus);

  // Held in a unique_ptr so reset() can end the first instance partway through the test.
  auto first = std::make_unique<SingleInstance>(launches.next());
  ASSERT_TRUE(first->claim());
  QSignalSpy activated(first.get(), &SingleInstance::activated);

  SingleInstance second(launches.next());
  EXPECT_FALSE(second.claim());
  std::optional<bool> answered;
  second.tellFirst([&](bool ok) { answered = ok; });
  // tellFirst reports through its callback, so the test polls until the answer arrives or ten
  // seconds pass.
  ASSERT_TRUE(waitFor([&] { return answered.has_value(); }, 10s));
  EXPECT_TRUE(*answered);
  EXPECT_EQ(activated.count(), 1);

  // The name is free again once the first ends.
  first.reset();
  SingleInstance third(launches.next());
  EXPECT_TRUE(third.claim());
}

TEST(SingleInstanceTest, WithoutABusALockFileDecides) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  // The socket path does not exist, so this connection stays unconnected and SingleInstance must
  // fall back to the lock file.
  QDBusConnection none = QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none");
  ASSERT_FALSE(none.isConnected());

  // Every instance here gets the same runtime path, so the second finds the lock the first holds.
  auto first = std::make_unique<SingleInstance>(none, runtime.path());
  ASSERT_TRUE(first->claim());
  EXPECT_EQ(first->lockPath(), runtime.path() + "/org.kestro.Kestro.lock");

  SingleInstance second(none, runtime.path());
  EXPECT_FALSE(second.claim());
  std::optional<bool> answered;
  second.tellFirst([&](bool ok) { answered = ok; });
  ASSERT_TRUE(waitFor([&] { return answered.has_value(); }, 5s));
  EXPECT_FALSE(*answered);  // nobody to tell without a bus

  first.reset();
  SingleInstance third(none, runtime.path());
  EXPECT_TRUE(third.claim());
}

}  // namespace
