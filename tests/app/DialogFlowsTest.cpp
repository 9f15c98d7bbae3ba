#include <gtest/gtest.h>

#include <QSignalSpy>
#include <mutex>
#include <nlohmann/json.hpp>

#include "DialogTestSupport.h"
#include "SharedDialogFixture.h"
#include "app/DialogModels.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/VerificationView.h"
#include "netdisco/NetworkData.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "server/LocationConnection.h"
#include "support/LogCapture.h"

using namespace kestro;
using namespace kestro::test;
using app::DialogKind;

namespace {

// Opens the registration dialog as the application delegate would, when a login answers 401.
class FlowDelegate : public RecordingDelegate {
public:
  app::DialogModels* models = nullptr;
  AppState* state = nullptr;
  void didClickRegister() override {
    RecordingDelegate::didClickRegister();
    app::DialogValues values;
    values.email = state->email;
    models->open(DialogKind::registration, values);
  }
};

}  // namespace

// The user's road through the dialogs against a reference server: the models are opened as the
// application delegate opens them, and the user's typing and clicks are their setters and actions.
// Save hands the host to the application delegate, whose login opens the registration.
class DialogFlowsTest : public SharedDialogFixture {
protected:
  void SetUp() override {
    SharedDialogFixture::SetUp();
    auto c = context();
    c.delegate = [this]() -> AppDelegate& { return flow; };
    c.didClickVerify = [this] {
      app::DialogValues values;
      values.email = state.email;
      models->open(DialogKind::verification, values);
    };
    models = std::make_unique<app::DialogModels>(c);
    flow.models = models.get();
    flow.state = &state;
    app::AppDelegate::Hooks hooks;
    hooks.dialogs = models.get();
    road = std::make_unique<app::AppDelegate>(hooks);
  }

  void openSettings(const std::string& host) {
    app::DialogValues values;
    values.host = host;
    models->open(DialogKind::settings, values);
  }

  // Installed after the fixture's recorder, so the server clients' notices reach it too.
  FlowDelegate flow;
  FlowDelegate* delegate = &flow;
  std::unique_ptr<app::DialogModels> models;
};

// Login 401, registration, verification with the code the server issued, login 200.
TEST_F(DialogFlowsTest, AnUnknownDeviceRegistersAndVerifies) {
  server.requireDevice(kDeviceId, "not-this-secret");
  openSettings("");
  models->settings()->setHost(server.baseUrl());
  models->settings()->saveAction();
  ASSERT_TRUE(waitFor([&] { return models->registration() != nullptr; }));
  EXPECT_EQ(road->curMenuState, 2);

  app::RegistrationView& registration = *models->registration();
  registration.setEmail("user@example.test");
  registration.send();
  ASSERT_TRUE(models->verification());
  EXPECT_EQ(models->verification()->email(), "user@example.test");
  ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor("user@example.test").empty(); }));

  server.requireDevice(kDeviceId, kSecret);  // the registration made the device known
  app::VerificationView& verification = *models->verification();
  verification.setVerification(server.verificationCodeFor("user@example.test"));
  verification.verifyAction();
  ASSERT_TRUE(waitFor([&] { return state.loggedIn; }));
  EXPECT_EQ(road->curMenuState, 3);  // the verification's login, on the delegate's road
  EXPECT_EQ(delegate->count("Verification success"), 1u);
  EXPECT_TRUE(jwt.accessToken);
}

// The reference server's mode for trying the road by hand: the device is unknown until it has
// registered and verified the code the server reported, and then known with the secret it logs
// in with.
TEST_F(DialogFlowsTest, AServerThatKnowsOnlyRegisteredDevicesLetsInTheVerifiedOne) {
  server.requireRegistration();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> issued;
  server.onVerificationCode([&](const std::string& email, const std::string& code) {
    std::lock_guard lock(mutex);
    issued.emplace_back(email, code);
  });
  openSettings("");
  models->settings()->setHost(server.baseUrl());
  models->settings()->saveAction();
  ASSERT_TRUE(waitFor([&] { return models->registration() != nullptr; }));
  EXPECT_EQ(road->curMenuState, 2);

  models->registration()->setEmail("user@example.test");
  models->registration()->send();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return !issued.empty();
  }));
  std::string code;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].first, "user@example.test");
    code = issued[0].second;
  }
  EXPECT_EQ(code, server.verificationCodeFor("user@example.test"));
  models->verification()->setVerification(code);
  models->verification()->verifyAction();
  ASSERT_TRUE(waitFor([&] { return state.loggedIn; }));
  EXPECT_EQ(road->curMenuState, 3);  // the verification's login

  // Known now with this secret: another one is refused.
  std::vector<int> answers;
  auto logIn = [&](const std::string& secret) {
    const std::size_t before = answers.size();
    auth.loginWithStatus(DeviceLoginTO{*state.deviceId, secret, {}},
                         [&](int status, const AuthResultTO&) { answers.push_back(status); });
    return waitFor([&] { return answers.size() > before; });
  };
  ASSERT_TRUE(logIn(kSecret));
  ASSERT_TRUE(logIn("another-secret"));
  EXPECT_EQ(answers, (std::vector<int>{200, 401}));
}

// A typo found in the verification dialog: Retry, the corrected address, and the code verified
// with that address.
TEST_F(DialogFlowsTest, RetryWithACorrectedAddressVerifiesTheNewAddress) {
  state.email = "";
  models->open(DialogKind::registration, {});
  models->registration()->setEmail("user@exmaple.test");
  models->registration()->send();
  app::VerificationView* verification = models->verification();
  ASSERT_TRUE(verification);
  verification->setVerification("000000");

  verification->retry();
  ASSERT_EQ(delegate->registerClicks, 1);
  EXPECT_EQ(models->registration()->email(), "user@exmaple.test");  // as typed, kept
  models->registration()->setEmail("user@example.test");
  models->registration()->send();
  ASSERT_EQ(models->verification(), verification);
  EXPECT_EQ(verification->email(), "user@example.test");
  EXPECT_EQ(verification->model().verification, "");
  ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor("user@example.test").empty(); }));

  verification->setVerification(server.verificationCodeFor("user@example.test"));
  verification->verifyAction();
  ASSERT_TRUE(waitFor([&] { return state.loggedIn; }));
  auto verifies = server.requestsTo(kVerify);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].query, "email=user%40example.test");
  EXPECT_EQ(road->curMenuState, 3);
}

// The login after a verification is taken by the application delegate like every login: a 401
// shows the registration again; a failure (a 200 without a token among them) is logged and left
// to the retries of the delegate's road.
TEST_F(DialogFlowsTest, TheLoginAfterAVerificationIsTakenOnTheDelegatesRoad) {
  struct Case {
    const char* name;
    Override answer;
    std::int64_t menu;
    std::size_t registrations;  // openings after the verification
    bool retried;
    const char* warning;
  };
  const Case cases[] = {
      {"401", Override::withStatus(401, "{}"), 2, 1, false, nullptr},
      {"500", Override::withStatus(500, "{}"), 0, 0, true,
       "Unknown status received from login call 500"},
      {"200 with an empty token", Override::withStatus(200, R"({"accessToken":""})"), 0, 0, true,
       "Login call answered 200 without an access token"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "login" + std::to_string(++n) + "@example.test";
    models->open(DialogKind::registration, {});
    models->registration()->setEmail(email);
    models->registration()->send();
    ASSERT_TRUE(waitFor([&] { return !server.verificationCodeFor(email).empty(); }));
    server.clearOverrides();
    server.clearRequests();
    server.setOverride(kLogin, c.answer);
    road->curMenuState = 0;
    LogCapture log;
    QSignalSpy opened(models.get(), &app::DialogModels::opened);
    models->verification()->setVerification(server.verificationCodeFor(email));
    models->verification()->verifyAction();
    ASSERT_TRUE(waitForRequests(server, kLogin, 1));
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(road->curMenuState, c.menu);
    EXPECT_EQ(static_cast<std::size_t>(opened.count()), c.registrations);
    EXPECT_EQ(road->loginRetryWanted(), c.retried);
    EXPECT_FALSE(state.loggedIn);
    EXPECT_FALSE(jwt.accessToken);
    if (c.warning) {
      EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)", c.warning))
          << log.all();
    }
  }
}
