/*
 * Tests FreedesktopNotifications against a notification daemon mock on a private session bus,
 * reading back what the client sent instead of looking at a screen. The fixture's start() brings
 * up the bus, registers the mock with the given capabilities if there are any, opens a uniquely
 * named client connection and builds the center on it. post() and authorization() drive the event
 * loop through waitFor until the center's callbacks answer. notifyCalls() reads the Notify calls
 * the mock recorded, and emitActionInvoked() makes the mock send ActionInvoked as a real server
 * would. Tests must call start() before using the center or the connection.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QUuid>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DesktopPeers.h"
#include "app/linux/FreedesktopNotifications.h"
#include "server/ServerTestSupport.h"

using kestro::app::FreedesktopNotifications;
using kestro::app::NoticeRequest;
using kestro::app::NotificationAuthorization;
using kestro::test::DbusMock;
using kestro::test::Notice;
using kestro::test::PrivateBus;
using kestro::test::recordedNotices;
using kestro::test::waitFor;
using namespace std::chrono_literals;

namespace {

// Every notice built here has the identifier "Notification", so successive ones replace each other
// unless a test sets another identifier; a zero delay means no waiting before Notify.
NoticeRequest notice(std::string title, std::string body,
                     std::optional<std::string> subtitle = std::nullopt, bool clickable = false,
                     std::chrono::milliseconds delay = 0ms) {
  NoticeRequest request;
  request.identifier = "Notification";
  request.title = std::move(title);
  request.subtitle = std::move(subtitle);
  request.body = std::move(body);
  request.clickable = clickable;
  request.delay = delay;
  return request;
}

// A private session bus with the notification daemon mock on it, and the client's connection.
class NotificationsTest : public ::testing::Test {
protected:
  void start(const QString& capabilities) {
    ASSERT_TRUE(bus_.ok()) << bus_.error().toStdString();
    // An empty capability string registers no mock, which leaves the bus without a notification
    // server for the denial and fallback tests.
    if (!capabilities.isEmpty()) {
      // The capabilities are spliced into a JSON object, so "body actions" becomes
      // {"capabilities": "body actions"}; a space-separated list is expected.
      mock_ =
          std::make_unique<DbusMock>(bus_, "notification_daemon", "org.freedesktop.Notifications",
                                     false, R"({"capabilities": ")" + capabilities + R"("})");
      ASSERT_TRUE(mock_->ok()) << mock_->error().toStdString();
    }
    // A fresh name per test keeps each test's named connection apart, and TearDown releases it by
    // the same name.
    name_ = "client-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    connection_ = std::make_unique<QDBusConnection>(bus_.connect(name_));
    ASSERT_TRUE(connection_->isConnected());
    center_ = std::make_unique<FreedesktopNotifications>(*connection_);
  }
  void TearDown() override {
    // The center goes first so it never outlives the connection it was built on.
    center_.reset();
    connection_.reset();
    // The name is empty only if start() was never reached, and then there is no named connection
    // to release.
    if (!name_.isEmpty()) QDBusConnection::disconnectFromBus(name_);
  }

  std::vector<Notice> notifyCalls() { return recordedNotices(*connection_); }

  void emitActionInvoked(uint id, const QString& action) {
    // The mock exposes EmitSignal on the notification path; the signature "us" matches
    // ActionInvoked's notification id and action key.
    auto call = QDBusMessage::createMethodCall(FreedesktopNotifications::kService,
                                               FreedesktopNotifications::kPath,
                                               "org.freedesktop.DBus.Mock", "EmitSignal");
    call << QString("org.freedesktop.Notifications") << QString("ActionInvoked") << QString("us")
         << QVariantList{id, action};
    const QDBusMessage reply = connection_->call(call);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }

  // Collects both authorization answers; each field stays empty until its callback runs.
  struct Authorization {
    std::optional<NotificationAuthorization> status;
    std::optional<bool> granted;  // none until authorization was answered
    // Starts as "unset" rather than empty, so an empty error proves the callback ran and reported
    // no error.
    std::optional<std::string> error{"unset"};
  };

  // Asks the center for its authorization status and for authorization, and waits for both.
  Authorization authorization() {
    Authorization out;
    center_->getAuthorizationStatus([&](NotificationAuthorization s) { out.status = s; });
    center_->requestAuthorization([&](bool g, std::optional<std::string> e) {
      out.granted = g;
      out.error = std::move(e);
    });
    // Waiting on granted also covers error, because the same callback sets both.
    EXPECT_TRUE(waitFor([&] { return out.status && out.granted; }, 10s));
    return out;
  }

  // Adds the notice and waits until the center has an answer for it.
  std::optional<std::string> post(const NoticeRequest& request) {
    // A separate flag is needed because an empty optional is itself the success answer.
    bool done = false;
    std::optional<std::string> error;
    center_->add(request, [&](std::optional<std::string> e) {
      error = std::move(e);
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }, 10s));
    return error;
  }

  PrivateBus bus_;
  std::unique_ptr<DbusMock> mock_;
  QString name_;
  std::unique_ptr<QDBusConnection> connection_;
  std::unique_ptr<FreedesktopNotifications> center_;
};

TEST_F(NotificationsTest, EachNoticeReplacesTheOneBefore) {
  start("body body-markup actions");
  EXPECT_EQ(post(notice("Location found", "1 Main St")), std::nullopt);
  EXPECT_EQ(post(notice("Location not found", "Please add a location.")), std::nullopt);

  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Zero asks the server for a new notice; the mock's reply id, 1 here, becomes lastId and is
  // passed as replacesId by the next notice of the same identifier.
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[0].appIcon, "kestro");
  EXPECT_EQ(calls[0].summary, "Location found");
  // The server's id of the first notice is what the second replaces.
  EXPECT_EQ(center_->lastId(), 1u);
  EXPECT_EQ(calls[1].replacesId, 1u);
  EXPECT_EQ(calls[1].summary, "Location not found");
  EXPECT_EQ(calls[1].body, "Please add a location.");
}

TEST_F(NotificationsTest, ANewerNoticeWithinTheDelayIsTheOnlyOneShown) {
  start("body actions");
  std::vector<std::optional<std::string>> answers;
  // Both notices share the identifier and a 1000ms delay, so the second supersedes the first while
  // it is still waiting.
  center_->add(notice("first", "one", std::nullopt, false, 1000ms),
               [&](std::optional<std::string> e) { answers.push_back(std::move(e)); });
  // The timer starts only after the second add returns, so an elapsed time of at least 1000ms
  // shows the delay counted from the newer notice, not the first.
  QElapsedTimer sinceSecond;
  center_->add(notice("second", "two", std::nullopt, false, 1000ms),
               [&](std::optional<std::string> e) { answers.push_back(std::move(e)); });
  sinceSecond.start();

  ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }, 10s));
  // The superseded caller is still answered, with no error, even though its notice never reached
  // the server.
  EXPECT_EQ(answers[0], std::nullopt);  // replaced while waiting, not an error
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_GE(sinceSecond.elapsed(), 1000);
  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "second");
}

TEST_F(NotificationsTest, AClickOnTheLatestClickableNoticeReachesClicked) {
  start("body actions");
  int clicks = 0;
  center_->clicked = [&] { ++clicks; };

  ASSERT_EQ(post(notice("Plain", "no action")), std::nullopt);
  // A notice that isn't clickable carries no actions, so a "default" action on its id must not
  // reach clicked.
  EXPECT_TRUE(notifyCalls().back().actions.isEmpty());
  emitActionInvoked(center_->lastId(), "default");
  // A predicate that is never true turns waitFor into a 300ms pause that still processes events,
  // giving a stray click time to arrive.
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(clicks, 0);

  ASSERT_EQ(post(notice("Update available", "A newer build", std::nullopt, true)), std::nullopt);
  EXPECT_EQ(notifyCalls().back().actions, QStringList({"default", "Open"}));
  // An id the center did not get from the server, such as lastId + 7, is ignored; only the
  // matching id counts toward the single expected click.
  emitActionInvoked(center_->lastId() + 7, "default");  // someone else's notice
  emitActionInvoked(center_->lastId(), "default");
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }, 5s));
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(clicks, 1);
}

// A withdrawn identifier: its notice in its delay is never shown, its caller hearing that it is
// done, and its clickable notice shown is closed at the server, a click on it reaching no one.
// Another identifier's notices stay as they were.
TEST_F(NotificationsTest, AWithdrawnNoticeIsNeitherShownNorClicked) {
  start("body actions");
  int clicks = 0;
  center_->clicked = [&] { ++clicks; };
  // Kept under its own identifier so withdrawing "Notification" must leave it and its click
  // untouched.
  NoticeRequest kept = notice("Keyring not available", "stays", std::nullopt, true);
  kept.identifier = "Keyring";
  ASSERT_EQ(post(kept), std::nullopt);
  const uint keptId = center_->lastId();
  ASSERT_EQ(post(notice("Download update", "shown", std::nullopt, true)), std::nullopt);
  const uint withdrawnId = center_->lastId();
  ASSERT_NE(keptId, withdrawnId);

  // The outer optional records whether the callback ran at all; the inner one holds its error, so
  // an answer with no error can be told apart from no answer.
  std::optional<std::optional<std::string>> waiting;
  center_->add(notice("Registration success", "waiting", std::nullopt, false, 200ms),
               [&](std::optional<std::string> e) { waiting = std::move(e); });
  center_->withdraw("Notification");
  ASSERT_TRUE(waitFor([&] { return waiting.has_value(); }, 5s));
  EXPECT_EQ(*waiting, std::nullopt);
  // Due after the withdrawn one would have been.
  NoticeRequest later = notice("Later", "after it", std::nullopt, false, 400ms);
  later.identifier = "Settings";
  ASSERT_EQ(post(later), std::nullopt);
  std::vector<QString> shown;
  for (const Notice& call : notifyCalls()) shown.push_back(call.summary);
  EXPECT_EQ(shown, (std::vector<QString>{"Keyring not available", "Download update", "Later"}));
  // Only the shown, withdrawn notice is closed at the server; the one withdrawn during its delay
  // never had a server id.
  EXPECT_EQ(kestro::test::closedNotices(*connection_), std::vector<uint>{withdrawnId});

  emitActionInvoked(withdrawnId, "default");
  emitActionInvoked(keptId, "default");
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }, 5s));
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(clicks, 1);
}

struct BodyCase {
  const char* name;
  const char* capabilities;
  std::optional<std::string> subtitle;
  const char* body;
  // The body text expected in the Notify call.
  const char* shown;
};
// Gives gtest the case's name to print instead of the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class NotificationBodyTest : public NotificationsTest,
                             public ::testing::WithParamInterface<BodyCase> {};

// With body-markup the subtitle and body are escaped and joined as "subtitle\nbody"; with plain
// body text both pass unchanged, and an empty subtitle still gives an empty first line.
TEST_P(NotificationBodyTest, SubtitleIsTheFirstLineAndMarkupIsEscaped) {
  const BodyCase& c = GetParam();
  start(c.capabilities);
  ASSERT_EQ(post(notice("Title <b>", c.body, c.subtitle)), std::nullopt);
  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.toStdString(), c.shown);
  EXPECT_EQ(calls[0].summary, "Title <b>");  // summaries are never markup
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationBodyTest,
    ::testing::Values(BodyCase{"markup_escaped", "body body-markup", std::nullopt, "a < b & \"c\"",
                               "a &lt; b &amp; &quot;c&quot;"},
                      BodyCase{"markup_subtitle_escaped", "body body-markup", "<i>Sub</i>", "Body",
                               "&lt;i&gt;Sub&lt;/i&gt;\nBody"},
                      BodyCase{"plain_kept_as_is", "body", std::nullopt, "a < b & c", "a < b & c"},
                      BodyCase{"plain_with_subtitle", "body", "Sub", "Body", "Sub\nBody"},
                      BodyCase{"empty_subtitle_line", "body", "", "Body", "\nBody"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SoundCase {
  const char* name;
  const char* capabilities;
  bool sound;  // whether the desktop's default sound is asked for
};
void PrintTo(const SoundCase& c, std::ostream* os) {
  *os << c.name;
}

class NotificationSoundTest : public NotificationsTest,
                              public ::testing::WithParamInterface<SoundCase> {};

TEST_P(NotificationSoundTest, TheDefaultSoundIsAskedForWhereTheServerPlaysSounds) {
  const SoundCase& c = GetParam();
  start(c.capabilities);
  ASSERT_EQ(post(notice("Location found", "1 Main St")), std::nullopt);
  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  if (c.sound) {
    // The sound hint is present only when the capabilities include "sound", with or without
    // body-markup.
    EXPECT_EQ(calls[0].hints.value("sound-name").toString(), "message-new-instant");
  } else {
    EXPECT_FALSE(calls[0].hints.contains("sound-name"));
  }
  // The desktop-entry hint is expected in every case, whatever the capabilities.
  EXPECT_EQ(calls[0].hints.value("desktop-entry").toString(), "org.kestro.Kestro");
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationSoundTest,
                         ::testing::Values(SoundCase{"with_sound", "body sound", true},
                                           SoundCase{"markup_and_sound", "body-markup sound", true},
                                           SoundCase{"without_sound", "body actions", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Notices of other identifiers stay: each identifier replaces only its own notice.
TEST_F(NotificationsTest, EachIdentifierKeepsItsOwnNotice) {
  start("body actions");
  int clicks = 0;
  center_->clicked = [&] { ++clicks; };
  std::vector<std::optional<std::string>> answers;
  auto add = [&](const char* identifier, const char* title, bool clickable = false) {
    NoticeRequest request = notice(title, "body", std::nullopt, clickable, 300ms);
    request.identifier = identifier;
    center_->add(request, [&](std::optional<std::string> e) { answers.push_back(std::move(e)); });
  };
  // Two samples within the delay of each other are both shown.
  add("sample-1", "first sample", true);
  add("sample-2", "second sample");
  ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }, 10s));
  add("Notification", "Location found");
  ASSERT_TRUE(waitFor([&] { return answers.size() == 3; }, 10s));
  add("Notification", "Location not found");
  ASSERT_TRUE(waitFor([&] { return answers.size() == 4; }, 10s));
  for (const auto& answer : answers) EXPECT_EQ(answer, std::nullopt);

  const auto calls = notifyCalls();
  ASSERT_EQ(calls.size(), 4u);
  std::set<QString> samples{calls[0].summary, calls[1].summary};
  EXPECT_EQ(samples, (std::set<QString>{"first sample", "second sample"}));
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[1].replacesId, 0u);
  EXPECT_EQ(calls[2].replacesId, 0u);
  // The mock hands out ids 1, 2, 3 in call order, so the second "Notification" replaces 3, its own
  // earlier notice, while the samples' ids 1 and 2 stay untouched.
  EXPECT_EQ(calls[3].replacesId, 3u);  // the app's own notice, not a sample's

  // The first sample is still clickable although other notices came after it.
  const uint firstSample = calls[0].summary == "first sample" ? 1u : 2u;
  emitActionInvoked(firstSample, "default");
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }, 5s));
}

TEST_F(NotificationsTest, AuthorizedWhenAServerAnswers) {
  start("body");
  const Authorization answer = authorization();
  ASSERT_TRUE(answer.status);
  EXPECT_EQ(*answer.status, NotificationAuthorization::authorized);
  EXPECT_EQ(answer.granted, true);
  EXPECT_EQ(answer.error, std::nullopt);
}

TEST_F(NotificationsTest, WithoutAServerDeniedAndTheFallbackShowsTheNotice) {
  // With no server the center reports denied and grants nothing, yet gives no error.
  start("");  // no notification daemon on this bus
  const Authorization answer = authorization();
  ASSERT_TRUE(answer.status);
  EXPECT_EQ(*answer.status, NotificationAuthorization::denied);
  EXPECT_EQ(answer.granted, false);
  EXPECT_EQ(answer.error, std::nullopt);  // no server is a denial, not an error

  // Without a fallback, or with one that has nowhere to show it, the notice fails with a reason.
  EXPECT_NE(post(notice("Host connection error", "Unreachable")), std::nullopt);
  // A fallback that returns false counts as not shown, so the notice still fails with a reason.
  center_->setFallback([](const QString&, const QString&) { return false; });
  EXPECT_NE(post(notice("Host connection error", "Unreachable")), std::nullopt);

  std::vector<std::pair<QString, QString>> shown;
  center_->setFallback([&](const QString& t, const QString& m) {
    shown.emplace_back(t, m);
    return true;
  });
  int clicks = 0;
  center_->clicked = [&] { ++clicks; };
  EXPECT_EQ(post(notice("Update available", "A <newer> build", "1.2", true)), std::nullopt);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Update available");
  // The fallback gets the title and "subtitle\nbody" with no markup escaping, since it does not go
  // through the server.
  EXPECT_EQ(shown[0].second, "1.2\nA <newer> build");
  // A click reported by the fallback reaches clicked as a server click would, here for a clickable
  // notice.
  center_->fallbackClicked();
  EXPECT_EQ(clicks, 1);
}

TEST(NotificationsNoBusTest, WithoutABusTheFallbackShowsTheNotice) {
  // Connecting to a socket path that doesn't exist yields a disconnected connection, and the
  // center must still work through its fallback.
  QDBusConnection none = QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none");
  ASSERT_FALSE(none.isConnected());
  FreedesktopNotifications center(none);
  QStringList titles;
  center.setFallback([&](const QString& t, const QString&) {
    titles << t;
    return true;
  });
  bool done = false;
  center.add(notice("Connection issue", "Unable to connect to network."),
             [&](std::optional<std::string> e) {
               EXPECT_EQ(e, std::nullopt);
               done = true;
             });
  ASSERT_TRUE(waitFor([&] { return done; }, 5s));
  EXPECT_EQ(titles, QStringList{"Connection issue"});
}

}  // namespace
