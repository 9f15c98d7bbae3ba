#pragma once

#include <QObject>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/CurrentState.h"
#include "app/Platform.h"
#include "app/StartupRoad.h"
#include "app/StoredSettings.h"
#include "server/AppDelegate.h"
#include "server/BootClock.h"
#include "server/KeychainError.h"
#include "server/TessilInfo.h"

class QTimer;

namespace kestro {
struct AuthResultTO;
class KestroLogger;
class JsonWebToken;
class AuthServiceClient;
class AppState;
class AdminServiceClient;
class LocationConnection;
class Uuid;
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
    // Starts delivering sleep and wake to sleepListener(); run once at launch, before the first
    // login goes out.
    std::function<void()> observeSleepAndWake;
    // Ends the application (the quit dialog's Yes).
    std::function<void()> terminate;
    // The start-up timer; tests and the documented option shorten it.
    std::chrono::milliseconds startupDelay{std::chrono::seconds(60)};
    // The file whose group owner and mode decide whether LLDP capture is offered (the capture
    // helper).
    std::string captureDevicePath;
    // The pause before the first retry of a failed start-up step, doubled after each further
    // failure up to the longest; up to a tenth more is added at random, so that clients that
    // failed together do not return together.
    std::chrono::milliseconds firstRetryPause{std::chrono::seconds(30)};
    std::chrono::milliseconds longestRetryPause{std::chrono::minutes(15)};
    // Calls its argument, once per burst, whenever the Secret Service appears on the session bus
    // or tells of what may have lost its item or may let it take one (a collection made or
    // deleted, an item deleted, an unlock); installed once, when start-up first reads the
    // keychain.
    // Unset: the retries and the location updates alone pick the keychain up again, and a
    // Secret Service that lost the saved secret is not given it again.
    std::function<void(std::function<void()> changed)> watchSecretService;
    // Who would run the capture helper; unset is this process.
    std::function<ProcessCredentials()> credentials;
    // The clock of the failed-login count; unset is the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // The clock of a server's Retry-After; unset is the boot clock.
    std::function<BootClock::time_point()> bootNow;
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

  // Start-up: menu in state 1, settings and credentials, the sleep observer, configuration and
  // login, then the completion (version line, login item, first LLDP search, start-up timer).
  void applicationDidFinishLaunching();
  void setupProperties(std::function<void()> completed);
  Props loadProps();
  void addLoginItem();
  void setupSleepListener();
  // Loads the device id and secret into the application state; `completed` runs once both are
  // settled (the keychain answers asynchronously).
  void loadCredentials(std::function<void()> completed);

  // The network path became satisfied or the computer woke, or a location update came: retries
  // at once what start-up could not finish (keychain read or save, configuration fetch, device
  // login). Failed steps are also retried on a timer of their own.
  void serverPathAvailable();
  void locationUpdated();
  // A host was saved in the settings: its configuration is fetched and the device logs in
  // there, on the one road of start-up and its retries (after a step under way, if any). A
  // failed fetch is told and retried like start-up's own.
  void hostSaved(const std::string& host);
  // The registration was verified: the device logs in on the road of start-up's login, at once
  // or right after a step under way; a failure is retried, counted and waits for a Retry-After
  // like any other login's.
  void registrationVerified();
  // A setting the registration depends on (the device id, the host) could not be written to the
  // settings file: the run goes on with `value`, and the settings' owner tells and retries it.
  void settingNotSaved(const std::string& key, const std::string& value) {
    settings_.notSaved(key, value);
  }
  // The one owner of the stored device id and host.
  StoredSettings& storedSettings() { return settings_; }

  // kestro::AppDelegate
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& body, bool action) override;
  void buildMenuFor(int state) override;
  void didClickRegister() override;
  void renewalLoginAnswered(LoginAnswer answer,
                            std::optional<std::chrono::seconds> retryAfter) override;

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

  // The steps still to be retried, and the pause of the retry timer last started (zero once
  // nothing is left).
  bool configurationWanted() const { return road_.wants(StartupRoad::Step::configuration); }
  bool loginRetryWanted() const { return road_.wants(StartupRoad::Step::login); }
  bool secretUnread() const { return road_.wants(StartupRoad::Step::readSecret); }
  bool secretUnsaved() const { return road_.wants(StartupRoad::Step::saveSecret); }
  bool settingsUnsaved() const { return road_.wants(StartupRoad::Step::writeSettings); }
  std::chrono::milliseconds retryPause() const { return road_.pause(); }

signals:
  // Start-up counts as done (the start-up timer fired).
  void initDone();

private:
  void loadSecret(std::function<void()> completed);
  void keychainFailed(bool secretAtHand, std::optional<KeychainError> error);
  // What the keyring notice says: no keyring service, a locked keyring, no keyring yet, or a
  // declined prompt, and what the user can do.
  static std::string keyringNoticeText(bool secretAtHand,
                                       const std::optional<KeychainError>& error);
  // Follows the Secret Service from the first keychain read on: a change retries the keychain
  // steps still wanted, else checkSecretKept().
  void watchSecretService();
  // A Secret Service that changed (another daemon took its name, an item or a collection was
  // deleted) and no longer holds the saved secret, as its search proves without unlocking
  // anything, is given the secret held again, as a keyring that comes late is. Checked right after
  // the step under way, if any.
  void checkSecretKept();
  void saveKeptSecret(std::function<void()> completed);
  void fetchConfiguration(std::function<void()> completed, bool tellUser);
  // Makes a fetched configuration the client's; one that names another API address than the one
  // held begins a new session.
  void takeConfiguration(const TessilInfo::Configuration& fetched);
  // Logs in with the configuration held.
  void configurationLoaded(std::function<void()> completed);
  void logIn(std::function<void()> completed);
  // The device id stored in the settings file wins over the one this run made as a first start: a
  // new session on the same server, whose login is wanted.
  void deviceIdTaken(const Uuid& id);
  // The one place where a session ends, for another server or another device id (the Session
  // numbers them): its tokens are dropped, answers of calls sent before are not used, its
  // registration and verification dialogs close, its update link, its notice still in its delay
  // and the click on its notice shown go, and the new session's first login reports the snapshot
  // at once. Only another server's login owes nothing to the earlier Retry-After.
  void sessionChanged(bool otherServer);
  // Not logged in any more, with no token left: nothing that needs a token goes out and Open is
  // not offered until the next login answers.
  void dropTokens();
  // Takes the answer of a login of the start-up road.
  void loginAnswered(int status, const AuthResultTO& result,
                     std::optional<std::chrono::seconds> retryAfter);
  // Whichever road logged in: an answer ends the failure streak and any wait; a failure is
  // counted, holds every login back for the server's Retry-After and is told once it lasts.
  void loginCounted(LoginAnswer answer, std::optional<std::chrono::seconds> retryAfter);
  // The settings file that appeared holds no readable device id: the run's own is dropped until
  // the file reads, and with it its session.
  void storedIdUnreadable();
  // A secret made for the first start gives way to the keychain's, the stored id's, which is read
  // before the next login and never saved over.
  void firstStartSecretGivesWay();
  // The stored host's configuration is wanted when this run has not read it; its login follows.
  void storedHostTaken();
  // Runs what waited for the step that has just ended: a saved host's fetch, or the retry whose
  // timer fired meanwhile.
  void stepEnded();
  void retryStartupSteps(const char* trigger);
  void startupCompletion();
  void openLocationPage(bool afterRenewal);
  void openUpdateUrl(const char* label);
  // Schedules a notice under `identifier`; notify() posts under the identifier the notices share.
  void postNotice(const char* identifier, const std::string& title,
                  const std::optional<std::string>& subtitle, const std::string& body, bool action);
  // The file that stands in for the capture device: the hook's, else the installed helper.
  std::string captureDevicePath() const;

  Hooks hooks_;
  // Answers that arrive after this delegate is gone are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<QTimer> startupTimer_;
  StartupRoad road_;
  StoredSettings settings_;
  bool startupCompleted_ = false;
  // The keyring notices this run has posted: each situation is told once.
  std::set<std::string> keyringNoticesTold_;
  bool watchingSecretService_ = false;
  // This run has shown the keyring's unlock prompt once, for a read.
  bool unlockAsked_ = false;
  // The secret in use was made by this run and is stored nowhere yet.
  bool newSecretUnsaved_ = false;
  // This run has shown the store's own prompt once, to keep that secret.
  bool savePromptShown_ = false;
  bool secretCheckDue_ = false;
  // Why this user cannot run the capture helper, as last logged.
  std::string lldpOffReason_;
};

}  // namespace kestro::app
