// What the client holds of one server is one session: the real delegate against reference
// servers, where a configuration is fetched but not taken, where the session ends while the
// registration and verification dialogs of the earlier one are open, and where the earlier
// session's answers, notices and update link come after it ended (notices read at a notification
// daemon).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUuid>

#include "AppTestSupport.h"
#include "DesktopPeers.h"
#include "KeyringControl.h"
#include "LogCapture.h"
#include "app/AppDelegate.h"
#include "app/DialogModels.h"
#include "app/Kestro.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/VerificationView.h"
#include "app/linux/FreedesktopNotifications.h"
#include "netdisco/NetworkData.h"
#include "server/LocationConnection.h"
#include "server/ReportTestSupport.h"

namespace kestro {
namespace {

using test::kDeviceId;
using test::kSecret;
using test::Override;
using test::waitFor;
using namespace std::chrono_literals;

constexpr const char* kTessilInfo = "GET /tessil.info";
constexpr const char* kRegistration = "POST /auth-service/registration/v2";
constexpr const char* kVerification = "GET /auth-service/registration/verify";
constexpr const char* kDownloads = "GET /admin-service/client/downloads";
constexpr const char* kUpdateTitle = "Download update - Version: 9.9.9";

// The update list of a server that offers a later build of this client, at its own address.
std::string laterBuildAt(const std::string& base) {
  const auto entry = [](const std::string& name, const std::string& link) {
    return "{\"clientName\":\"" + name +
           "\",\"osName\":\"LINUX\",\"clientVersion\":\"9.9.9\",\"clientBuildNumber\":"
           "\"9.9.9-99\",\"downloadLink\":\"" +
           link + "\"}";
  };
  return "[" + entry("kestro-mac", base + "/downloads/update.pkg") + "," +
         entry("kestro-win", base + "/downloads/update.msi") + "," +
         entry("kestro", base + "/downloads/update.deb") + "]";
}

// The desktop's notification daemon (python3-dbusmock) on a bus of its own, and the client's
// notices to it.
struct NoticeDesktop {
  test::PrivateBus bus;
  std::unique_ptr<test::DbusMock> daemon;
  QString name = "session-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  std::unique_ptr<QDBusConnection> connection;
  std::unique_ptr<app::FreedesktopNotifications> center;

  bool start() {
    if (!bus.ok()) return false;
    daemon = std::make_unique<test::DbusMock>(bus, "notification_daemon",
                                              "org.freedesktop.Notifications");
    if (!daemon->ok()) return false;
    connection = std::make_unique<QDBusConnection>(bus.connect(name));
    center = std::make_unique<app::FreedesktopNotifications>(*connection);
    return connection->isConnected();
  }
  ~NoticeDesktop() {
    center.reset();
    connection.reset();
    QDBusConnection::disconnectFromBus(name);
  }
  // How often the daemon was asked to show a notice of that title.
  std::size_t shown(const QString& title) const {
    std::size_t n = 0;
    for (const auto& notice : test::recordedNotices(*connection)) n += notice.summary == title;
    return n;
  }
  // The user clicks the notice of that id. The daemon emits the click before it answers this
  // call, on the connection the client listens on: once the answer is here, the click is
  // queued for the event loop, which then runs a while.
  void click(uint id) const {
    auto call = QDBusMessage::createMethodCall(app::FreedesktopNotifications::kService,
                                               app::FreedesktopNotifications::kPath,
                                               "org.freedesktop.DBus.Mock", "EmitSignal");
    call << QString("org.freedesktop.Notifications") << QString("ActionInvoked") << QString("us")
         << QVariantList{id, QString("default")};
    const QDBusMessage reply = connection->call(call);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    test::waitFor([] { return false; }, std::chrono::milliseconds(300));
  }
  std::vector<uint> closed() const { return test::closedNotices(*connection); }
};

// The Settings dialog on the running client's objects, its Save handed to `delegate`.
app::DialogContext settingsContext(app::AppDelegate& delegate) {
  app::DialogContext c = app::DialogContext::shared();
  c.hostSaved = [&delegate](const std::string& host) { delegate.hostSaved(host); };
  return c;
}

// Stands in for the desktop's browser where the report controller opens a page itself.
class BrowserStandIn : public QObject {
  Q_OBJECT
public:
  std::vector<QUrl> opened;
public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    app::Kestro::wireSharedObjects();
    test::resetSharedState();
    defaults().setBool("logsEnabled", true);
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    // The device's secret is in the keychain from an earlier run.
    bool added = false;
    addKeychainPassword("secret", kSecret, [&](std::optional<KeychainError>) { added = true; });
    ASSERT_TRUE(waitFor([&] { return added; }));
    // No update check of the logins' own.
    AdminServiceClient::shared().currentTime =
        std::chrono::system_clock::now() + std::chrono::hours(1);
  }

  void TearDown() override {
    delegate.reset();
    AppState::shared().initDone = false;
    AdminServiceClient::shared().noticeDelay = std::chrono::seconds(5);
    HttpTransport::manager().clearConnectionCache();
  }

  // A table row starts afresh: the registered device, the stored host, a server without overrides.
  void startRow() {
    delegate.reset();
    test::resetSharedState();
    defaults().setString("token", kDeviceId);
    defaults().setString("api", server.baseUrl());
    server.clearRequests();
    server.clearOverrides();
    peers = {};
    HttpTransport::manager().clearConnectionCache();
  }

  app::AppDelegate& launch() {
    auto hooks = peers.hooks();
    if (dialogs) hooks.dialogs = dialogs;
    if (desktop) hooks.notifications = desktop->center.get();
    hooks.firstRetryPause = std::chrono::hours(1);
    hooks.longestRetryPause = std::chrono::hours(4);
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  test::RefServer server;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
  // The delegate's dialogs when set, else the peers' recording ones.
  app::DialogHost* dialogs = nullptr;
  // The notification daemon the delegate's notices go to when set, else the peers' recorder.
  std::unique_ptr<NoticeDesktop> desktop;

  // The user saves `host` in the Settings dialog; true once the device is logged in there.
  bool saveHost(app::AppDelegate& d, const test::RefServer& host) {
    app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
    view.setHost(host.baseUrl());
    view.saveAction();
    return waitFor([&] {
      return TessilInfo::shared().loadedHost == host.baseUrl() && AppState::shared().loggedIn;
    });
  }
};

// A fetched configuration becomes the client's only when it is taken. Logged in at one server,
// the user saves a second host, whose configuration answers late, and a third while that fetch
// runs, whose configuration fails: nothing of the second is taken, and the location page, opened
// by a click or by a report answered "location not found", is the first server's own portal with
// its own exchange token.
TEST_F(SessionTest, AConfigurationFetchedButNotTakenSetsNothing) {
  struct Case {
    const char* name;
    bool byReport;
  };
  const Case cases[] = {{"Open clicked", false}, {"report answered location not found", true}};
  BrowserStandIn browser;
  QDesktopServices::setUrlHandler("https", &browser, "open");
  const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("https"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    NetworkData::shared().setBssid("00:00:5e:00:53:a1");
    browser.opened.clear();
    app::AppDelegate& d = launch();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    AppState::shared().initDone = true;

    test::RefServer second;
    test::RefServer third;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(second.caFile()));
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(third.caFile()));
    second.setOverride(kTessilInfo, Override::late(std::chrono::milliseconds(1500)));
    third.setOverride(kTessilInfo, Override::withStatus(503, "down"));
    app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
    view.setHost(second.baseUrl());
    view.saveAction();
    ASSERT_TRUE(test::waitForRequests(second, kTessilInfo, 1));
    view.setHost(third.baseUrl());
    view.saveAction();
    ASSERT_TRUE(test::waitForRequests(third, kTessilInfo, 1, std::chrono::seconds(5)));
    ASSERT_TRUE(waitFor([&] { return d.configurationWanted(); }));
    EXPECT_EQ(TessilInfo::shared().kestroUiUrl, server.baseUrl() + "/portal");
    EXPECT_EQ(TessilInfo::shared().loadedHost, server.baseUrl());

    if (c.byReport) {
      server.setErl("{}");
      NetworkData::shared().setBssid("00:00:5e:00:53:b2");
      LocationConnection::shared().sendNetDiscoRequest();
    } else {
      d.didClickOpen();
    }
    const std::vector<QUrl>& opened = c.byReport ? browser.opened : peers.opened;
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    const std::string page = opened[0].toString().toStdString();
    EXPECT_EQ(page.rfind(server.baseUrl() + "/portal/login/", 0), 0u) << page;
    EXPECT_NE(page.find("exToken=" + server.lastExchangeToken()), std::string::npos) << page;
    for (const test::RefServer* other : {&second, &third}) {
      for (const test::RecordedRequest& r : other->requests()) {
        EXPECT_EQ(r.method + " " + r.path, kTessilInfo);
      }
    }
    waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
    delegate.reset();
    AppState::shared().initDone = false;
    HttpTransport::manager().clearConnectionCache();
  }
}

// The registration and verification dialogs belong to the session they were opened in. The first
// server asked for a registration and sent its code; the user saves another host before typing
// it: both dialogs close with the first server's session, and the code typed into the
// verification dialog goes to no server.
TEST_F(SessionTest, TheEarlierSessionsDialogsCloseAndSendNothing) {
  startRow();
  server.requireRegistration();
  app::DialogModels models(app::DialogContext::shared());
  dialogs = &models;
  app::AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return models.registration() != nullptr; }));
  EXPECT_EQ(d.curMenuState, 2);
  const std::string email = "earlier-session@example.test";
  models.registration()->setEmail(email);
  models.registration()->send();
  ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor(email).empty(); }));
  const std::string code = server.verificationCodeFor(email);
  ASSERT_NE(models.verification(), nullptr);
  server.clearRequests();
  QSignalSpy registrationClosed(models.registration(), &app::DialogModel::closeRequested);
  QSignalSpy verificationClosed(models.verification(), &app::DialogModel::closeRequested);

  test::RefServer other;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
  app::SettingsView view(server.baseUrl(), 0, true, false, settingsContext(d));
  view.setHost(other.baseUrl());
  view.saveAction();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_EQ(registrationClosed.count(), 1);
  EXPECT_EQ(verificationClosed.count(), 1);

  models.verification()->setVerification(code);
  models.verification()->verifyAction();
  models.registration()->send();
  waitFor([] { return false; }, std::chrono::milliseconds(500));
  for (const test::RefServer* at : {&server, &other}) {
    for (const test::RecordedRequest& r : at->requests()) {
      EXPECT_EQ(r.path.find("/auth-service/registration"), std::string::npos) << r.path;
    }
  }
  EXPECT_EQ(d.curMenuState, 3);

  // Opened again, in the session now held, they work as before.
  const std::size_t told = peers.notifications.count("Registration success");
  d.didClickRegister();
  models.registration()->send();
  ASSERT_TRUE(test::waitForRequests(other, "POST /auth-service/registration/v2", 1));
  ASSERT_TRUE(
      waitFor([&] { return peers.notifications.count("Registration success") == told + 1; }));
  delegate.reset();
  dialogs = nullptr;
}

// The update offer belongs to the session of the server that made it. Logged in at a server that
// offers a later build, the user saves another host: the offer's notice, when still in its delay,
// is never shown, and a click on the one shown before opens nothing any more; the link is gone.
TEST_F(SessionTest, TheEarlierSessionsUpdateOfferIsNeitherToldNorOpened) {
  struct Case {
    const char* name;
    bool shownBeforeTheSave;
  };
  const Case cases[] = {{"notice still in its delay", false}, {"notice shown", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    desktop = std::make_unique<NoticeDesktop>();
    ASSERT_TRUE(desktop->start()) << desktop->bus.error().toStdString();
    const std::string link = server.baseUrl() + "/downloads/update.deb";
    server.setClientDownloads(laterBuildAt(server.baseUrl()));
    // The reports' answers tell nothing, so that the notice shown is the update's.
    server.setErl("{\"address\":{}}");
    AdminServiceClient::shared().currentTime = std::chrono::system_clock::now();
    // Longer than the Save and the next login take, even on a loaded machine.
    const auto noticeDelay = c.shownBeforeTheSave ? 0s : 6s;
    AdminServiceClient::shared().noticeDelay = noticeDelay;
    app::AppDelegate& d = launch();
    // The update check waits for the end of start-up.
    AppState::shared().initDone = true;
    ASSERT_TRUE(waitFor([&] { return d.curMenuState == 4; }));
    QElapsedTimer sinceOffer;
    sinceOffer.start();
    ASSERT_EQ(AdminServiceClient::shared().updateURL, link);
    uint shownId = 0;
    if (c.shownBeforeTheSave) {
      ASSERT_TRUE(waitFor([&] { return desktop->shown(kUpdateTitle) == 1; }));
      // In its own session its click opens the link, once the center has the notice's id.
      ASSERT_TRUE(waitFor([&] {
        shownId = desktop->center->idOf("Notification");
        if (shownId != 0) desktop->click(shownId);
        return !peers.opened.empty();
      }));
      ASSERT_EQ(peers.opened.size(), 1u);
      EXPECT_EQ(peers.opened[0].toString().toStdString(), link);
    }

    test::RefServer other;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
    ASSERT_TRUE(saveHost(d, other));
    if (!c.shownBeforeTheSave) {
      ASSERT_LT(sinceOffer.elapsed(), std::chrono::milliseconds(noticeDelay).count())
          << "the Save took longer than the notice's delay";
    }
    EXPECT_EQ(AdminServiceClient::shared().updateURL, "");
    EXPECT_NE(d.curMenuState, 4);
    if (c.shownBeforeTheSave) {
      desktop->click(shownId);
      EXPECT_THAT(desktop->closed(), ::testing::Contains(shownId));
    } else {
      // Until after the notice was due: its timer, then the notice's own second.
      waitFor([&] { return sinceOffer.elapsed() > 8000; }, 9s);
    }
    EXPECT_EQ(desktop->shown(kUpdateTitle), c.shownBeforeTheSave ? 1u : 0u);
    EXPECT_EQ(peers.opened.size(), c.shownBeforeTheSave ? 1u : 0u);
    delegate.reset();
    desktop.reset();
    HttpTransport::manager().clearConnectionCache();
  }
}

// An answer of the earlier session that arrives after the user saved another host reaches no
// handler: it is logged as not used, and it tells nothing at the notification daemon, counts as
// nothing and sets nothing off in the session now held. The earlier server answers late: a
// registration, a verification, and the login a token renewal falls back on.
TEST_F(SessionTest, AnEarlierSessionsLateAnswerReachesNoOne) {
  enum class Road { registration, verification, renewalLogin };
  struct Case {
    const char* name;
    Road road;
    const char* lateEndpoint;
    std::vector<QString> untold;
  };
  const Case cases[] = {
      {"registration",
       Road::registration,
       kRegistration,
       {"Registration success", "Registration failure"}},
      {"verification",
       Road::verification,
       kVerification,
       {"Verification success", "Verification failure"}},
      {"login of a token renewal", Road::renewalLogin, test::kLogin, {}},
  };
  // Longer than the Save and the next login take, even on a loaded machine.
  const auto late = Override::late(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRow();
    desktop = std::make_unique<NoticeDesktop>();
    ASSERT_TRUE(desktop->start()) << desktop->bus.error().toStdString();
    test::LogCapture log;
    app::DialogModels models(app::DialogContext::shared());
    dialogs = &models;
    const std::string email = "late-answer@example.test";
    server.requireRegistration(c.road != Road::renewalLogin);
    app::AppDelegate& d = launch();

    switch (c.road) {
      case Road::registration:
        ASSERT_TRUE(waitFor([&] { return models.registration() != nullptr; }));
        server.setOverride(kRegistration, late);
        models.registration()->setEmail(email);
        models.registration()->send();
        break;
      case Road::verification:
        ASSERT_TRUE(waitFor([&] { return models.registration() != nullptr; }));
        models.registration()->setEmail(email);
        models.registration()->send();
        ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor(email).empty(); }));
        ASSERT_NE(models.verification(), nullptr);
        server.setOverride(kVerification, late);
        models.verification()->setVerification(server.verificationCodeFor(email));
        models.verification()->verifyAction();
        break;
      case Road::renewalLogin:
        ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
        AppState::shared().initDone = true;
        server.setOverride(test::kRefresh, Override::withStatus(500, "{}"));
        server.setOverride(test::kLogin, late);
        NetworkData::shared().setBssid("00:00:5e:00:53:d4");
        JsonWebToken::shared().accessTokenExpTime =
            std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now()) - 30s;
        LocationConnection::shared().sendNetDiscoRequest();
        break;
    }
    ASSERT_TRUE(
        test::waitForRequests(server, c.lateEndpoint, c.road == Road::renewalLogin ? 2 : 1));

    test::RefServer other;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
    ASSERT_TRUE(saveHost(d, other));
    std::size_t checks = 0, reports = 0;
    if (c.road == Road::renewalLogin) {
      // The session's first report is done; from now on the daily report and the update check
      // would go out with the next login that allows them, and a report would have news.
      ASSERT_TRUE(test::waitForRequests(other, test::kDiscover, 1));
      ASSERT_TRUE(waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; }));
      other.setClientDownloads(laterBuildAt(other.baseUrl()));
      AuthServiceClient::shared().currentDate = std::chrono::system_clock::now() - 1s;
      AdminServiceClient::shared().currentTime = std::chrono::system_clock::now() - 1s;
      NetworkData::shared().setBssid("00:00:5e:00:53:e5");
      checks = other.requestsTo(kDownloads).size();
      reports = other.requestsTo(test::kDiscover).size();
    }

    const auto droppedLogged = [&] {
      for (const std::string& line : log.lines()) {
        if (line.find(c.lateEndpoint) != std::string::npos &&
            line.find(" answered in an earlier session (" + server.baseUrl()) !=
                std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(waitFor(droppedLogged, 10s)) << log.all();
    // What the answer's handler would have posted shows after the notice's one-second delay, and
    // what it would have sent reaches the server by then.
    waitFor([] { return false; }, 1500ms);
    for (const QString& title : c.untold)
      EXPECT_EQ(desktop->shown(title), 0u) << title.toStdString();
    if (c.road == Road::renewalLogin) {
      EXPECT_EQ(other.requestsTo(kDownloads).size(), checks);
      EXPECT_EQ(other.requestsTo(test::kDiscover).size(), reports);
      EXPECT_EQ(LocationConnection::shared().renewalsUnderWay(), 0u);
    }
    EXPECT_EQ(d.retryPause(), std::chrono::milliseconds(0));
    EXPECT_TRUE(AppState::shared().loggedIn);
    delegate.reset();
    dialogs = nullptr;
    desktop.reset();
    HttpTransport::manager().clearConnectionCache();
  }
}

TEST(KeyringSession, RunsTheSessionTestsInsideIt) {
  test::runInKeyringSession("SessionTest.*");
}

}  // namespace
}  // namespace kestro

#include "SessionTest.moc"
