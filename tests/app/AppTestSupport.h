#pragma once

// Recording desktop peers for the application delegate and the reset of the shared objects between
// cases; tests that read device credentials run in the keyring session of KeychainTestSupport.

#include <gtest/gtest.h>

#include <QTimer>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/Platform.h"
#include "records/AuthResultTO.h"
#include "records/Defaults.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/KeychainUtils.h"
#include "server/TessilInfo.h"
#include "support/KeychainTestSupport.h"

namespace kestro::test {

// Answers later, on the main thread, like a notification server.
class RecordingNotifications : public app::NotificationCenter {
public:
  std::vector<app::NoticeRequest> added;
  std::optional<std::string> addError;  // what every add answers
  std::optional<std::string> authorizationError;
  app::NotificationAuthorization status = app::NotificationAuthorization::authorized;

  void requestAuthorization(
      std::function<void(bool, std::optional<std::string>)> completed) override {
    QTimer::singleShot(0, &context_,
                       [this, completed] { completed(!authorizationError, authorizationError); });
  }
  void getAuthorizationStatus(
      std::function<void(app::NotificationAuthorization)> completed) override {
    QTimer::singleShot(0, &context_, [this, completed] { completed(status); });
  }
  void add(const app::NoticeRequest& request,
           std::function<void(std::optional<std::string>)> completed) override {
    added.push_back(request);
    QTimer::singleShot(0, &context_, [this, completed] { completed(addError); });
  }
  std::size_t count(const std::string& title) const {
    std::size_t n = 0;
    for (const auto& r : added) n += r.title == title;
    return n;
  }

  RecordingNotifications() = default;
  RecordingNotifications& operator=(const RecordingNotifications& other) {
    added = other.added;
    addError = other.addError;
    authorizationError = other.authorizationError;
    status = other.status;
    clicked = other.clicked;
    return *this;
  }

private:
  // Answers still queued when the recorder goes are dropped with it.
  QObject context_;
};

class RecordingDialogs : public app::DialogHost {
public:
  std::vector<app::DialogKind> opened;
  void open(app::DialogKind kind, const app::DialogValues&) override { opened.push_back(kind); }
};

class RecordingLoginItem : public app::LoginItemSwitch {
public:
  bool enabled = false;
  int enables = 0;
  // Counts the questions: each start-up completion asks once.
  int* asked = nullptr;

  RecordingLoginItem() = default;
  // Keeps `asked`, which points into the peers that hold this one.
  RecordingLoginItem& operator=(const RecordingLoginItem& other) {
    enabled = other.enabled;
    enables = other.enables;
    return *this;
  }

  bool isEnabled() const override {
    if (asked) ++*asked;
    return enabled;
  }
  bool enable() override {
    enabled = true;
    ++enables;
    return true;
  }
};

// The peers of one delegate; `completions` counts start-up completions (each asks the login item
// once), `sleepObservers` the sleep and wake observers installed (one by each launch).
struct RecordingPeers {
  RecordingNotifications notifications;
  RecordingDialogs dialogs;
  RecordingLoginItem loginItem;
  std::vector<QUrl> opened;
  int completions = 0;
  int sleepObservers = 0;

  app::AppDelegate::Hooks hooks(std::chrono::milliseconds startupDelay = std::chrono::hours(1)) {
    app::AppDelegate::Hooks h;
    h.notifications = &notifications;
    h.dialogs = &dialogs;
    h.loginItem = &loginItem;
    h.openUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    loginItem.asked = &completions;
    h.observeSleepAndWake = [this] { ++sleepObservers; };
    h.startupDelay = startupDelay;
    return h;
  }
};

// Forgets what an earlier case left in the shared objects and the settings.
inline void resetSharedState() {
  AppState& state = AppState::shared();
  state.loggedIn = state.sleeping = state.offline = state.initDone = false;
  state.deviceId.reset();
  state.secret.reset();
  state.lastNetworkData.reset();
  state.lastErl.reset();
  state.loginNotBefore = {};
  JsonWebToken::shared().update(AuthResultTO{});
  TessilInfo::shared().apiUrl.reset();
  TessilInfo::shared().kestroUiUrl.reset();
  TessilInfo::shared().loadedHost.reset();
  AuthServiceClient::shared().endpoint = ApiClient::kBuiltInEndpoint;
  KestroServiceClient::shared().endpoint = ApiClient::kBuiltInEndpoint;
  AdminServiceClient::shared().endpoint = ApiClient::kBuiltInEndpoint;
  AdminServiceClient::shared().updateURL.clear();
  for (const char* key : {"api", "token", "secret"}) defaults().removeObject(key);
  resetStoredCredentialCaches();
}

}  // namespace kestro::test
