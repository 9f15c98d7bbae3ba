#pragma once

// Shared by the dialog tests: the client's objects of one test, wired to a reference server,
// and a context that hands them to the dialog models.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app/DialogModel.h"
#include "records/Bundle.h"
#include "records/Defaults.h"
#include "refserver/RefServer.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/ReportTestSupport.h"
#include "server/ServerTestSupport.h"
#include "server/TessilInfo.h"

namespace kestro::test {

// The dialogs' endpoints; the device and kLogin come from ReportTestSupport.
constexpr const char* kRegister = "POST /auth-service/registration/v2";
constexpr const char* kVerify = "GET /auth-service/registration/verify";
constexpr const char* kTessil = "GET /tessil.info";

class DialogFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    for (ApiClient* client : clients()) client->endpoint = server.baseUrl();
    state.deviceId = Uuid::parse(kDeviceId);
    state.secret = kSecret;
    settings = std::make_unique<Defaults>(dir.filePath("settings.ini").toStdString());
    registerDefaultsIn(*settings);
  }
  void TearDown() override {
    // Refused and late answers arrive while everything they touch still exists.
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    HttpTransport::manager().clearConnectionCache();
  }

  // A new recording delegate in place of the current one.
  void freshDelegate() {
    ownDelegate.reset();  // uninstalls itself first
    ownDelegate = std::make_unique<RecordingDelegate>();
    delegate = ownDelegate.get();
  }

  static void registerDefaultsIn(Defaults& d) {
    d.registerDefaults({{"lldpTimeput", std::int64_t{0}}, {"logsEnabled", false}});
  }
  std::vector<ApiClient*> clients() { return {&auth, &kestroClient, &admin}; }

  app::DialogContext context() {
    app::DialogContext c;
    c.auth = &auth;
    c.clients = clients();
    c.appState = &state;
    c.jwt = &jwt;
    c.tessilInfo = &tessil;
    c.defaults = settings.get();
    c.bundle = &bundle;
    c.delegate = [this]() -> AppDelegate& { return *delegate; };
    c.didClickVerify = [this] { ++verifyClicks; };
    c.registrationVerified = [this] { ++verifiedRegistrations; };
    c.terminate = [this] { ++terminations; };
    return c;
  }

  RefServer server;
  std::unique_ptr<RecordingDelegate> ownDelegate = std::make_unique<RecordingDelegate>();
  RecordingDelegate* delegate = ownDelegate.get();
  AuthServiceClient auth;
  KestroServiceClient kestroClient;
  AdminServiceClient admin{"1.0", "1"};
  AppState state;
  JsonWebToken jwt;
  TessilInfo tessil;
  QTemporaryDir dir;
  std::unique_ptr<Defaults> settings;
  Bundle bundle{{{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "2.4-57"}}};
  int verifyClicks = 0;
  int verifiedRegistrations = 0;  // the logins asked of the application delegate
  int terminations = 0;
};

}  // namespace kestro::test
