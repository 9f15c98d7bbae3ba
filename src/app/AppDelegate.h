#pragma once

#include <QObject>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/CurrentState.h"
#include "app/Platform.h"
#include "server/AppDelegate.h"

class QTimer;

namespace kestro {
struct AuthResultTO;
class KestroLogger;
class JsonWebToken;
class TessilInfo;
class AuthServiceClient;
class AppState;
class AdminServiceClient;
class LocationConnection;
struct ProcessCredentials;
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
    // The file whose group owner and mode decide whether LLDP capture is offered (the capture
    // helper).
    std::string captureDevicePath;
    // Who would run the capture helper; unset is this process.
    std::function<ProcessCredentials()> credentials;
    // The clock that spaces out the retried logins; unset is the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The pause after the first failed login retried on a later network path, doubled after each
  // further failure up to the longest.
  static constexpr std::chrono::seconds kFirstLoginRetryPause{5};
  static constexpr std::chrono::seconds kLongestLoginRetryPause{600};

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

  // Whether a later serverPathAvailable() still has the configuration fetch or the login to
  // retry, and the earliest time of that login.
  bool configurationWanted() const { return configurationWanted_; }
  bool loginRetryWanted() const { return loginRetryWanted_; }
  std::chrono::steady_clock::time_point nextLoginAttempt() const { return nextLoginAttempt_; }

signals:
  // Start-up counts as done (the start-up timer fired).
  void initDone();

private:
  void loadSecret(std::function<void()> completed);
  void fetchConfiguration(std::function<void()> completed);
  void configurationLoaded(std::function<void()> completed);
  void logIn(std::function<void()> completed);
  void loginAnswered(int status, const AuthResultTO& result);
  void scheduleLoginRetry();
  void startupCompletion();
  void openLocationPage(bool afterRenewal);
  void openUpdateUrl(const char* label);
  std::chrono::steady_clock::time_point now() const;
  // The file that stands in for the capture device: the hook's, else the installed helper.
  std::string captureDevicePath() const;

  Hooks hooks_;
  // Answers that arrive after this delegate is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<QTimer> startupTimer_;
  bool startupBegun_ = false;
  bool startupCompleted_ = false;
  bool fetchUnderWay_ = false;
  bool loginUnderWay_ = false;
  bool configurationWanted_ = false;
  bool loginRetryWanted_ = false;
  // The keychain could not be read (other than "no item"): read again before the next login.
  bool secretUnread_ = false;
  int loginFailures_ = 0;
  // Why this user cannot run the capture helper, as last logged.
  std::string lldpOffReason_;
  std::chrono::steady_clock::time_point nextLoginAttempt_{};
};

}  // namespace kestro::app
