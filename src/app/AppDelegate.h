#pragma once

#include <QObject>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/CurrentState.h"
#include "app/Platform.h"
#include "server/AppDelegate.h"

namespace kestro {
class KestroLogger;
class JsonWebToken;
class TessilInfo;
class AuthServiceClient;
class AppState;
class AdminServiceClient;
class LocationConnection;
}  // namespace kestro

namespace kestro::app {

// The centre of the status-area application: runs the start-up road, moves the status menu,
// posts notices and opens the dialogs. Decisions only: the desktop is reached through the
// platform objects in `Hooks`, so all of it runs and is tested without a display.
// Main thread only.
class AppDelegate final : public QObject, public kestro::AppDelegate {
  Q_OBJECT
public:
  // The menu layouts that buildMenuFor(state:) takes; callers may still pass the numbers.
  enum class MenuState : std::int64_t {
    none = 0,
    initial = 1,
    unregistered = 2,
    registered = 3,
    updateAvailable = 4
  };
  static std::optional<MenuState> menuState(std::int64_t raw);

  enum class SleepEvent { willSleep, didWake, other };

  struct Props {
    std::string host;
    std::int64_t lldpTimeout = 0;
    bool logsEnabled = false;
  };

  // Where the delegate reaches the desktop. Unset objects mean "not there": no notices, no
  // login item, no dialogs.
  struct Hooks {
    NotificationCenter* notifications = nullptr;
    LoginItemSwitch* loginItem = nullptr;
    DialogHost* dialogs = nullptr;
    std::function<bool(const QUrl&)> openUrl;
    // Starts delivering sleep and wake to sleepListener(); run once by the start-up completion.
    std::function<void()> observeSleepAndWake;
    // Ends the application (the quit dialog's Yes).
    std::function<void()> terminate;
    // The start-up timer; tests and the documented option shorten it.
    std::chrono::milliseconds startupDelay{std::chrono::seconds(60)};
    // The file whose group owner decides whether LLDP capture is offered (the capture helper).
    std::string captureDevicePath;
  };

  explicit AppDelegate(Hooks hooks, QObject* parent = nullptr);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  KestroLogger& logger;
  JsonWebToken& jwt;
  TessilInfo& tessilInfo;
  AuthServiceClient& auth;
  AppState& appState;
  AdminServiceClient& adminService;
  LocationConnection& locationConnection;
  std::int64_t curMenuState = 0;
  CurrentState& currentState;

  Hooks& hooks() { return hooks_; }

  // Start-up: menu in state 1, settings and credentials, configuration and login, then the
  // completion (version line, login item, sleep observer, first LLDP search, start-up timer).
  void applicationDidFinishLaunching();
  void setupProperties(std::function<void()> completed);
  Props loadProps();
  void addLoginItem();
  void setupSleepListener();
  // Loads the device id and secret into the application state; `completed` runs once both are
  // settled (the keychain answers asynchronously).
  void loadCredentials(std::function<void()> completed);

  // The network path became satisfied or the computer woke: retries the configuration fetch and
  // the device login that start-up could not finish.
  void serverPathAvailable();

  // kestro::AppDelegate
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& body, bool action) override;
  void buildMenuFor(int state) override;
  void didClickRegister() override;

  // Menu actions and dialog openers.
  void didClickOpen();
  void didClickVerify();
  void didClickSnooze();
  void didClickSettings();
  void didClickAbout();
  void didClickDownload();
  void didClickQuit();

  // A click on the latest notice.
  void userNotificationCenterDidReceive();

  // Machine events.
  void sleepListener(SleepEvent event);
  void checkAccessLldp();
  void checkEthernetConnection();

signals:
  // Start-up counts as done (the start-up timer fired).
  void initDone();

private:
  // The file that stands in for the capture device: the hook's, else the installed helper.
  std::string captureDevicePath() const;

  Hooks hooks_;
};

}  // namespace kestro::app
