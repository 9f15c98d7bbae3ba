#pragma once

// The dialog tests whose Save reaches the application delegate.

#include "AppTestSupport.h"
#include "DialogTestSupport.h"
#include "app/AppDelegate.h"

namespace kestro::test {

// The dialogs on the running client's shared objects and settings, with an application delegate
// (not launched) that Save hands a new host to: its fetch and login run on the delegate's road.
// Notices of the server clients reach `delegate`; the login's menu states and registration
// openings are the application delegate's own (`road`, `dialogs`).
class SharedDialogFixture : public ::testing::Test {
protected:
  void SetUp() override {
    resetSharedState();
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    for (ApiClient* client : clients()) client->endpoint = server.baseUrl();
    state.deviceId = Uuid::parse(kDeviceId);
    state.secret = kSecret;
    registerDefaults();
    app::AppDelegate::Hooks hooks;
    hooks.dialogs = &dialogs;
    road = std::make_unique<app::AppDelegate>(hooks);
  }
  void TearDown() override {
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    road.reset();
    resetSharedState();
    state.email.clear();
    HttpTransport::manager().clearConnectionCache();
  }

  std::vector<ApiClient*> clients() { return {&auth, &KestroServiceClient::shared(), &admin}; }

  app::DialogContext context() {
    app::DialogContext c = app::DialogContext::shared();
    c.delegate = [this]() -> AppDelegate& { return delegate; };
    c.hostSaved = [this](const std::string& host) { road->hostSaved(host); };
    c.registrationVerified = [this] { road->registrationVerified(); };
    return c;
  }

  RefServer server;
  RecordingDelegate delegate;
  RecordingDialogs dialogs;
  std::unique_ptr<app::AppDelegate> road;
  AuthServiceClient& auth = AuthServiceClient::shared();
  AdminServiceClient& admin = AdminServiceClient::shared();
  AppState& state = AppState::shared();
  JsonWebToken& jwt = JsonWebToken::shared();
  TessilInfo& tessil = TessilInfo::shared();
  Defaults& settings = defaults();
};

}  // namespace kestro::test
