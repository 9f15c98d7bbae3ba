// The composition: the delegate installed, the location source started, and the notification
// permission logged as the notification server grants it.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/Kestro.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

class RecordingSource : public app::LocationSource {
public:
  int authorizationRequests = 0;
  int starts = 0;
  void requestAlwaysAuthorization() override { ++authorizationRequests; }
  void startUpdatingLocation() override { ++starts; }
};

TEST(KestroTest, ComposesAndLogsTheNotificationPermission) {
  test::RecordingPeers peers;
  test::LogCapture log;
  auto source = std::make_unique<RecordingSource>();
  RecordingSource* raw = source.get();
  app::Kestro kestro(peers.hooks(), std::move(source));
  EXPECT_EQ(&kestro::AppDelegate::current(), &kestro.appDelegate());
  EXPECT_EQ(raw->authorizationRequests, 1);
  EXPECT_EQ(raw->starts, 1);
  // The answers to the composition's own request.
  ASSERT_TRUE(test::waitFor([&] { return log.count("Notifications were authorized") == 1; }));

  struct Case {
    app::NotificationAuthorization status;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  };
  using A = app::NotificationAuthorization;
  const Case cases[] = {
      {A::authorized, {}, {"Notifications were authorized"}},
      {A::denied, {}, {"Notifications were denied"}},
      {A::notDetermined, {}, {}},
      {A::denied,
       "No notification server",
       {"Error: No notification server", "Notifications were denied"}},
  };
  for (const Case& c : cases) {
    test::LogCapture lines;
    peers.notifications.status = c.status;
    peers.notifications.authorizationError = c.error;
    kestro.setupNotifications();
    test::waitFor([] { return false; }, std::chrono::milliseconds(100));
    std::vector<std::string> logged;
    for (const std::string& line : lines.lines()) {
      if (line.find("Kestro - setupNotifications() - line ") != std::string::npos) {
        logged.push_back(line.substr(line.find(": ", line.find(" - line ")) + 2));
      }
    }
    EXPECT_EQ(logged, c.lines);
  }
}

// The network-change handler posts through the composition's delegate, so it goes with it: a
// path that the monitor hands over afterwards runs no handler.
TEST(KestroTest, TheChangeHandlerGoesWithTheComposition) {
  test::RecordingPeers peers;
  test::LogCapture log;
  AppState::shared().sleeping = false;
  auto handlerRuns = [&] { return log.count("Kestro - init() - line "); };
  {
    // The monitor hands the installed handler the current path from the event loop.
    app::Kestro kestro(peers.hooks(), nullptr);
    ASSERT_TRUE(test::waitFor([&] { return handlerRuns() > 0; }));
  }
  const std::size_t runs = handlerRuns();
  { app::Kestro kestro(peers.hooks(), nullptr); }
  test::waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(handlerRuns(), runs);
}

}  // namespace
}  // namespace kestro
