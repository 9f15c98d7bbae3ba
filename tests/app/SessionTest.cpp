// What the client holds of one server is one session: the real delegate against reference
// servers, where a configuration is fetched but not taken and where the session ends while the
// registration and verification dialogs of the earlier one are open.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QScopeGuard>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "KeyringControl.h"
#include "app/AppDelegate.h"
#include "app/DialogModels.h"
#include "app/Kestro.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/VerificationView.h"
#include "netdisco/NetworkData.h"
#include "server/LocationConnection.h"
#include "server/ReportTestSupport.h"

namespace kestro {
namespace {

using test::kDeviceId;
using test::kSecret;
using test::Override;
using test::waitFor;

constexpr const char* kTessilInfo = "GET /tessil.info";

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

TEST(KeyringSession, RunsTheSessionTestsInsideIt) {
  test::runInKeyringSession("SessionTest.*");
}

}  // namespace
}  // namespace kestro

#include "SessionTest.moc"
