#include "app/AppDelegate.h"

#include <QTimer>
#include <utility>

#include "logging/KestroLogger.h"
#include "netdisco/NetworkUtils.h"
#include "records/AuthResultTO.h"
#include "records/Bundle.h"
#include "records/Defaults.h"
#include "records/DeviceLoginTO.h"
#include "records/HttpsUrl.h"
#include "records/OptionalForm.h"
#include "records/PlatformInfoTO.h"
#include "records/StringHelpers.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/KeychainUtils.h"
#include "server/KnownSecrets.h"
#include "server/LocationConnection.h"
#include "server/LoginAnswer.h"
#include "server/RetryAfter.h"
#include "server/Session.h"
#include "server/TessilInfo.h"

namespace kestro::app {

namespace {

constexpr const char* kSetupLabel = "setupProperties(completed:)";
constexpr const char* kCredentialsLabel = "loadCredentials()";
constexpr const char* kRetryLabel = "retryStartupSteps(trigger:)";

using Step = StartupRoad::Step;
using Work = StartupRoad::Work;

// The notices share one identifier, so that a newer one replaces the one before. The keyring
// notice and the settings notices have identifiers of their own: they tell of a risk to the
// registration, which no other notice may hide. The two settings notices (not saved, not readable)
// share theirs, so that the later replaces the earlier.
constexpr const char* kNoticeIdentifier = "Notification";
constexpr const char* kKeyringNoticeIdentifier = "Keyring";
constexpr const char* kSettingsNoticeIdentifier = "Settings";

// Runs its function on the first call only; later calls do nothing.
std::function<void()> once(std::function<void()> f) {
  auto pending = std::make_shared<std::function<void()>>(std::move(f));
  return [pending] {
    auto run = std::move(*pending);
    *pending = nullptr;
    if (run) run();
  };
}

}  // namespace

std::optional<AppDelegate::MenuState> AppDelegate::menuState(std::int64_t raw) {
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<MenuState>(raw);
}

AppDelegate::AppDelegate(Hooks hooks, QObject* parent)
    : QObject(parent),
      logger(KestroLogger::shared()),
      jwt(JsonWebToken::shared()),
      tessilInfo(TessilInfo::shared()),
      auth(AuthServiceClient::shared()),
      appState(AppState::shared()),
      adminService(AdminServiceClient::shared()),
      locationConnection(LocationConnection::shared()),
      currentState(CurrentState::shared()),
      hooks_(std::move(hooks)),
      road_({hooks_.firstRetryPause, hooks_.longestRetryPause, hooks_.now, hooks_.bootNow},
            appState, [this] { retryStartupSteps("retry timer"); }),
      settings_(road_, {[this](const std::string& title, const std::string& body) {
                          postNotice(kSettingsNoticeIdentifier, title, std::nullopt, body, false);
                        },
                        [this](const Uuid& id) { deviceIdTaken(id); },
                        [this] { storedIdUnreadable(); }, [this] { storedHostTaken(); }}) {
  // The delegate answers clicks from its creation on, so that none is lost before launch ends.
  if (hooks_.notifications) {
    hooks_.notifications->clicked = [this, alive = std::weak_ptr(alive_)] {
      if (!alive.expired()) userNotificationCenterDidReceive();
    };
  }
}

AppDelegate::~AppDelegate() {
  // Answers that arrive after this delegate is gone reach no one instead of it.
  if (&kestro::AppDelegate::current() == this) kestro::AppDelegate::install(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
  checkAccessLldp();
  buildMenuFor(1);
  setupProperties([this] { startupCompletion(); });
  // Followed from here on, with logging set up and before the first login goes out (it waits for
  // the keychain and the configuration): a sleep while it is under way holds reports back.
  setupSleepListener();
}

void AppDelegate::setupProperties(std::function<void()> completed) {
  registerDefaults();
  road_.begin();
  // The configuration and login may be retried later; only this first road completes start-up.
  auto done = once(std::move(completed));
  if (settings_.unread()) {
    // It would read as empty: no new device id, no Settings dialog for a host that may be stored.
    // The retries come back here once it reads.
    road_.failed();
    done();
    return;
  }
  logger.setEnabled(defaults().boolean("logsEnabled"));
  loadCredentials([this, alive = std::weak_ptr(alive_), done] {
    if (alive.expired()) return;
    // A blank stored host is no host: fetching from it could never succeed.
    if (!isBlank(settings_.readHost())) {
      fetchConfiguration(done, true);
      return;
    }
    KLOG_VERBOSE(kSetupLabel, std::string("No API URL found, opening Settings dialog..."));
    didClickSettings();
    done();
  });
}

void AppDelegate::fetchConfiguration(std::function<void()> completed, bool tellUser) {
  road_.started(Work::fetch);
  road_.want(Step::configuration, false);
  const std::string host = *settings_.host();
  // A saved host hears of its first failed fetch, whichever road fetches it.
  tellUser = road_.takeSavedHostNotice() || tellUser;
  auto alive = std::weak_ptr(alive_);
  tessilInfo.fetchConfiguration(
      host,
      [this, alive, completed, host](const TessilInfo::Configuration& fetched) {
        if (alive.expired()) return;
        road_.ended(Work::fetch);
        if (settings_.host() != host) {
          // A host saved meanwhile replaces this one: nothing of this configuration is taken, and
          // the saved host's own fetch follows.
          KLOG_INFO(kSetupLabel,
                    "Configuration of " + host + " not taken: another host was saved meanwhile");
          road_.want(Step::configuration);
          if (completed) completed();
          stepEnded();
          return;
        }
        takeConfiguration(fetched);
        configurationLoaded(completed);
        stepEnded();
      },
      [this, alive, completed, host] {
        if (alive.expired()) return;
        road_.ended(Work::fetch);
        // The network is often not up yet at login: start-up goes on without the server and the
        // fetch is retried; a stored host that forms no request waits for a host saved in the
        // settings.
        const bool again = settings_.host() != host || !TessilInfo::unusableHost(host);
        road_.want(Step::configuration, again);
        KLOG_WARN(kSetupLabel,
                  again ? std::string("Server configuration not loaded, trying again later")
                        : std::string("Server configuration not loaded; the stored host "
                                      "is unusable, waiting for a new one"));
        road_.failed();
        if (completed) completed();
        stepEnded();
      },
      tellUser);
}

void AppDelegate::takeConfiguration(const TessilInfo::Configuration& fetched) {
  // A token belongs to the server that issued it: another API address is another server.
  const bool otherServer = auth.endpoint != fetched.apiUrl;
  tessilInfo.take(fetched);
  auth.endpoint = fetched.apiUrl;
  KestroServiceClient::shared().endpoint = fetched.apiUrl;
  adminService.endpoint = fetched.apiUrl;
  KLOG_DEBUG(kSetupLabel, "API endpoint set to " + auth.endpoint);
  if (otherServer) sessionChanged(true);
}

void AppDelegate::configurationLoaded(std::function<void()> completed) {
  logIn(std::move(completed));
}

void AppDelegate::deviceIdTaken(const Uuid& id) {
  appState.deviceId = id;
  // The token of the id that lost is no token of this device, and the stored id's server has
  // no report of it yet.
  sessionChanged(false);
  locationConnection.forgetReportedSnapshot();
  road_.want(Step::login);
  firstStartSecretGivesWay();
}

void AppDelegate::sessionChanged(bool otherServer) {
  Session::shared().begin(auth.endpoint);
  KLOG_INFO(kSetupLabel, std::string("A new session begins (") +
                             (otherServer ? "another server" : "another device id") + ")");
  // None of the earlier session's tokens goes anywhere: until the new login answers, nothing that
  // needs a token is sent and Open is not offered. Another server's login owes nothing to the
  // earlier one's Retry-After.
  road_.sessionChanged(otherServer);
  dropTokens();
  // What the earlier session's registration and verification dialogs hold is for its server.
  if (hooks_.dialogs) hooks_.dialogs->closeSessionDialogs();
  // Nothing the earlier session told is shown or opened from now on: its update link, its notice
  // still in its delay, and a click on the one shown.
  adminService.sessionEnded();
  currentState.updateAction = false;
  if (hooks_.notifications) hooks_.notifications->withdraw(kNoticeIdentifier);
}

void AppDelegate::dropTokens() {
  jwt.update(AuthResultTO{});
  appState.loggedIn = false;
  buildMenuFor(1);
}

void AppDelegate::logIn(std::function<void()> completed) {
  if (!appState.deviceId || !appState.secret) {
    KLOG_WARN(kSetupLabel, std::string("Could not load Device Id and/or secret"));
    // An unreadable keychain may answer later; a missing device id will not change.
    road_.want(Step::login, secretUnread() && appState.deviceId.has_value());
    if (loginRetryWanted()) road_.failed();
    if (completed) completed();
    return;
  }
  if (const auto wait = road_.loginWait(); wait > std::chrono::milliseconds(0)) {
    // The server asked for no login yet; the timer logs in once it allows.
    KLOG_INFO(kSetupLabel, loginWaitText(wait));
    road_.want(Step::login);
    road_.waitForLogin();
    if (completed) completed();
    return;
  }
  road_.started(Work::login);
  road_.want(Step::login, false);
  DeviceLoginTO login{*appState.deviceId, *appState.secret, makePlatformInfo()};
  auto alive = std::weak_ptr(alive_);
  auto finished = std::make_shared<std::function<void()>>(std::move(completed));
  auth.loginWithRetryAfter(
      login,
      [this, alive, finished](int status, const AuthResultTO& result,
                              std::optional<std::chrono::seconds> pause) {
        if (alive.expired()) return;
        road_.ended(Work::login);
        loginAnswered(status, result, pause);
        if (*finished) (*finished)();
        stepEnded();
      },
      // Sent in an earlier session: no answer, no failure. The session now held wants a login of
      // its own, which goes now.
      [this, alive, finished] {
        if (alive.expired()) return;
        road_.ended(Work::login);
        road_.want(Step::login);
        if (*finished) (*finished)();
        stepEnded();
        retryStartupSteps("a new session");
      });
}

void AppDelegate::loginAnswered(int status, const AuthResultTO& result,
                                std::optional<std::chrono::seconds> retryAfter) {
  const LoginAnswer answer =
      takeLoginAnswer(status, result, LoginRoad::startup, *this, jwt, appState);
  if (answer == LoginAnswer::failed) {
    KLOG_WARN(kSetupLabel, failedLoginText(status, result));
    // Every other outcome (no answer, 5xx, 404, 408, 429, a 200 without a token, ...) is a failed
    // login, tried again, not before the server's Retry-After.
    road_.want(Step::login);
    loginCounted(answer, retryAfter);
    road_.failed();
    return;
  }
  loginCounted(answer, retryAfter);
  // The new session's first login: its server has no report of this session yet, whatever the
  // earlier one got, and gets the current snapshot as soon as this login allows.
  if (road_.takeSessionChange()) {
    locationConnection.forgetReportedSnapshot();
    if (answer == LoginAnswer::loggedIn) locationConnection.sendNetDiscoRequest();
  }
}

void AppDelegate::renewalLoginAnswered(LoginAnswer answer,
                                       std::optional<std::chrono::seconds> retryAfter) {
  // The renewal itself is tried again with the next report.
  loginCounted(answer, retryAfter);
}

void AppDelegate::loginCounted(LoginAnswer answer, std::optional<std::chrono::seconds> retryAfter) {
  if (answer != LoginAnswer::failed) {
    road_.loginAnswered();
    return;
  }
  if (retryAfter) {
    KLOG_INFO(kSetupLabel, "The server asked for no new login within " +
                               std::to_string(retryAfter->count()) + " seconds");
  }
  if (!road_.loginFailed(retryAfter)) return;
  const auto& streak = road_.failedLogins();
  const auto at = road_.now();
  KLOG_WARN(kSetupLabel,
            std::to_string(streak.failures()) + " logins in a row have failed over " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::minutes>(streak.lasted(at)).count()) +
                " minutes, telling the user");
  notifyHostConnectionError();
}

void AppDelegate::stepEnded() {
  switch (road_.afterStep(!isBlank(settings_.host()))) {
    case StartupRoad::Next::savedHostFetch: fetchConfiguration({}, true); break;
    case StartupRoad::Next::login: logIn({}); break;
    case StartupRoad::Next::retry: retryStartupSteps("retry timer"); break;
    case StartupRoad::Next::nothing: break;
  }
  if (secretCheckDue_ && !road_.underWay()) checkSecretKept();
}

void AppDelegate::serverPathAvailable() {
  retryStartupSteps("network path");
}

void AppDelegate::locationUpdated() {
  retryStartupSteps("location update");
}

void AppDelegate::registrationVerified() {
  appState.loggedIn = false;
  if (!road_.loginAsked()) {
    KLOG_INFO(kSetupLabel, std::string("Registration verified; logging in once the step under "
                                       "way has ended"));
    return;
  }
  logIn({});
}

void AppDelegate::hostSaved(const std::string& host) {
  settings_.hostSaved(host);
  if (!road_.hostSaved()) {
    KLOG_INFO(kSetupLabel, std::string("Host saved; its configuration is fetched once the step "
                                       "under way has ended"));
    return;
  }
  fetchConfiguration({}, true);
}

void AppDelegate::storedIdUnreadable() {
  // Nothing is reported under an id that is no device's; the file's id is taken once it reads.
  appState.deviceId.reset();
  sessionChanged(false);
  locationConnection.forgetReportedSnapshot();
  road_.want(Step::login, false);
  firstStartSecretGivesWay();
}

void AppDelegate::firstStartSecretGivesWay() {
  if (!secretUnsaved()) return;
  newSecretUnsaved_ = false;
  appState.secret.reset();
  KnownSecrets::shared().hold(KnownSecrets::Held::deviceSecret, {});
  road_.want(Step::saveSecret, false);
  road_.want(Step::readSecret);
}

void AppDelegate::storedHostTaken() {
  const auto& host = settings_.host();
  if (!isBlank(host) && tessilInfo.loadedHost != host) road_.want(Step::configuration);
}

void AppDelegate::retryStartupSteps(const char* trigger) {
  if (!road_.begun()) return;
  if (road_.underWay()) {
    // A step under way that fails retries itself; the settings depend on none of them.
    if (settings_.anyKept()) settings_.saveKept();
    return;
  }
  if (road_.wants(Step::readSettings)) {
    KLOG_INFO(kRetryLabel, std::string("Reading the settings file again (") + trigger + ")");
    // Start-up's own road, with the device id and host stored there.
    setupProperties({});
    return;
  }
  // A host saved in the settings meanwhile brought its own configuration and login.
  const auto& host = settings_.readHost();
  if (configurationWanted() && (isBlank(host) || tessilInfo.loadedHost == host)) {
    road_.want(Step::configuration, false);
    road_.want(Step::login, !appState.loggedIn && curMenuState != 2);
  }
  if (appState.loggedIn) road_.want(Step::login, false);
  if (!road_.anyWanted()) {
    road_.succeeded();
    return;
  }
  KLOG_INFO(kRetryLabel,
            std::string("Trying the start-up steps that failed again (") + trigger + ")");
  settings_.saveKept();
  const bool secretWasUnread = secretUnread();
  auto serverSteps = [this, alive = std::weak_ptr(alive_), secretWasUnread] {
    if (alive.expired()) return;
    // A secret read only now has not been used for a login yet.
    if (secretWasUnread && !secretUnread() && appState.secret && !appState.loggedIn) {
      road_.want(Step::login);
    }
    if (configurationWanted() && !isBlank(settings_.host())) {
      // The user heard of the failed fetch at its first failure.
      fetchConfiguration({}, false);
    } else if (loginRetryWanted() && tessilInfo.loadedHost) {
      // The configuration may have come from a saved host, which sets no address without a
      // secret. The login waits for the server's Retry-After, if any.
      configurationLoaded({});
    } else {
      // Without a host there is nothing to log in to; a host saved later logs in itself.
      road_.want(Step::login, false);
      road_.succeeded();
    }
  };
  if (secretUnread()) {
    loadSecret(std::move(serverSteps));
  } else if (secretUnsaved()) {
    saveKeptSecret(std::move(serverSteps));
  } else {
    serverSteps();
  }
}

void AppDelegate::startupCompletion() {
  if (startupCompleted_) return;
  startupCompleted_ = true;
  const Bundle& bundle = Bundle::main();
  KLOG_INFO("applicationDidFinishLaunching(_:)",
            "Launching Kestro ver " + optionalForm(bundle.appVersion()) + ", build " +
                optionalForm(bundle.buildNumber()));
  addLoginItem();
  checkEthernetConnection();
  startupTimer_ = std::make_unique<QTimer>();
  startupTimer_->setSingleShot(true);
  startupTimer_->setInterval(hooks_.startupDelay);
  connect(startupTimer_.get(), &QTimer::timeout, this, [this] {
    appState.initDone = true;
    locationConnection.sendNetDiscoRequest();
    emit initDone();
  });
  startupTimer_->start();
}

AppDelegate::Props AppDelegate::loadProps() {
  Props props;
  props.host = settings_.readHost().value_or(std::string());
  props.lldpTimeout = lldpWaitMinutes();
  props.logsEnabled = defaults().boolean("logsEnabled");
  return props;
}

void AppDelegate::addLoginItem() {
  if (!hooks_.loginItem || hooks_.loginItem->isEnabled()) return;
  if (hooks_.loginItem->isDisabledByUser()) {
    KLOG_INFO("addLoginItem()",
              std::string("Kestro was switched off in the Login Items; leaving it so"));
    return;
  }
  KLOG_INFO("addLoginItem()", std::string("Adding Kestro to Login Items"));
  // The next start tries again: the item is still off then.
  if (!hooks_.loginItem->enable()) {
    KLOG_WARN("addLoginItem()", std::string("Could not add Kestro to Login Items"));
  }
}

void AppDelegate::setupSleepListener() {
  KLOG_INFO("setupSleepListener()", std::string("Setting up sleep event listener"));
  if (hooks_.observeSleepAndWake) hooks_.observeSleepAndWake();
}

void AppDelegate::loadCredentials(std::function<void()> completed) {
  appState.deviceId = settings_.loadDeviceId();
  loadSecret(std::move(completed));
}

void AppDelegate::loadSecret(std::function<void()> completed) {
  watchSecretService();
  road_.started(Work::keychain);
  // The keyring is the user's: only a registered run that holds no secret, and so cannot log in,
  // asks once to unlock it. Later reads wait for an unlock by any road, which the watch brings.
  // The prompt counts as asked only once shown: a read that met no store leaves it for a store
  // that comes later.
  auto read = [this, alive = std::weak_ptr(alive_), completed = std::move(completed)](
                  std::optional<std::string> value, std::optional<KeychainError> error) {
    if (alive.expired()) return;
    road_.ended(Work::keychain);
    // The log masking knows the secret from the moment the run holds it.
    auto hold = [this](const std::string& secret) {
      KnownSecrets::shared().hold(KnownSecrets::Held::deviceSecret, {secret});
      appState.secret = secret;
    };
    const bool readAgain = secretUnread();
    if (value) {
      hold(*value);
      road_.want(Step::readSecret, false);
      road_.succeeded();
      completed();
      stepEnded();
      return;
    }
    if (error && error->code != KeychainError::Code::notFound) {
      // A keychain that is locked or not up yet is no proof that the device has no secret: a
      // new one would replace its registered identity.
      KLOG_WARN(kCredentialsLabel, "Could not read secret from Keychain: " + error->description());
      road_.want(Step::readSecret);
      if (!appState.secret) {
        if (auto older = storedDeviceSecret()) {
          // The setting stays until the keychain holds the secret.
          hold(*older);
        } else if (settings_.firstStart()) {
          // No identity to replace: the new one is used now, and kept at once where the
          // store can be opened with its own prompt, else as soon as it opens.
          hold(randomHexString(64));
          newSecretUnsaved_ = true;
          road_.want(Step::readSecret, false);
          road_.want(Step::saveSecret);
          saveKeptSecret(completed);
          return;
        }
      }
      keychainFailed(appState.secret.has_value(), error);
      completed();
      stepEnded();
      return;
    }
    auto older = storedDeviceSecret();
    if (readAgain && !settings_.firstStart() && !older && !appState.secret) {
      // This run met the keychain failing: a daemon that has just come back may not have
      // loaded its keyrings yet. The registered identity is not replaced within this run.
      KLOG_WARN(kCredentialsLabel,
                std::string("Keychain holds no secret after failing before; not making a new "
                            "one in this run"));
      road_.failed();
      completed();
      stepEnded();
      return;
    }
    road_.want(Step::readSecret, false);
    if (older) {
      hold(*older);
    } else if (!appState.secret) {
      hold(randomHexString(64));
      newSecretUnsaved_ = true;
    }
    road_.want(Step::saveSecret);
    saveKeptSecret(completed);
  };
  // A first start has no registration to read (its new secret is kept with the store's prompt),
  // and the older setting's secret serves this run.
  if (appState.secret || storedDeviceSecret() || unlockAsked_ || settings_.firstStart()) {
    readKeychainPassword("secret", std::move(read));
  } else {
    readKeychainPasswordUnlocking(
        "secret", [this, alive = std::weak_ptr(alive_)] { unlockAsked_ = !alive.expired(); },
        std::move(read));
  }
}

void AppDelegate::saveKeptSecret(std::function<void()> completed) {
  road_.started(Work::keychain);
  const std::string secret = appState.secret.value_or(std::string());
  // A first start whose id is in the settings file has no registered identity in the keychain: an
  // item there belongs to a device id that is gone (settings removed, keyring kept), and this
  // run's secret replaces it. Until the id is there, the item may be the secret of an id stored
  // in a file that appears later: it is kept, and wins.
  const bool replace = settings_.newSecretMayReplace();
  // Keeping the registration just made is the one place a user expects the store's own prompt:
  // asked once per run, and only once it could be shown.
  const bool mayPrompt = newSecretUnsaved_ && !savePromptShown_;
  saveSecret(
      secret, replace, mayPrompt,
      [this, alive = std::weak_ptr(alive_)] { savePromptShown_ = !alive.expired(); },
      [this, alive = std::weak_ptr(alive_), secret, completed = std::move(completed)](
          SecretSave outcome, std::optional<KeychainError> error) {
        if (alive.expired()) return;
        road_.ended(Work::keychain);
        switch (outcome) {
          case SecretSave::saved:
            road_.want(Step::saveSecret, false);
            newSecretUnsaved_ = false;
            // Kept in the older setting until the keychain holds it, so that it is stored
            // somewhere.
            if (storedDeviceSecret() == secret) defaults().removeObject("secret");
            road_.succeeded();
            completed();
            stepEnded();
            break;
          case SecretSave::itemExists:
            // The keychain's item is this device's registered secret, which wins over
            // the one at hand: it is read before the next login.
            road_.want(Step::saveSecret, false);
            road_.want(Step::readSecret);
            road_.failed();
            completed();
            stepEnded();
            break;
          case SecretSave::failed:
            keychainFailed(true, error);
            completed();
            stepEnded();
            break;
        }
      });
}

void AppDelegate::watchSecretService() {
  if (watchingSecretService_ || !hooks_.watchSecretService) return;
  watchingSecretService_ = true;
  hooks_.watchSecretService([this, alive = std::weak_ptr(alive_)] {
    if (alive.expired()) return;
    if (secretUnread() || secretUnsaved()) {
      retryStartupSteps("Secret Service changed");
      return;
    }
    checkSecretKept();
  });
}

void AppDelegate::checkSecretKept() {
  if (!appState.secret || !road_.begun()) return;
  if (road_.underWay()) {
    // Looked at once the step under way has ended.
    secretCheckDue_ = true;
    return;
  }
  secretCheckDue_ = false;
  road_.started(Work::keychain);
  findKeychainItem("secret", [this, alive = std::weak_ptr(alive_),
                              secret = *appState.secret](KeychainItem item) {
    if (alive.expired()) return;
    road_.ended(Work::keychain);
    // Only an item that the Secret Service's search proves absent: a locked or unanswered
    // keyring may still hold it.
    const bool gone = item == KeychainItem::absent;
    if (gone && appState.secret == secret && !secretUnread() && !secretUnsaved()) {
      KLOG_WARN(kCredentialsLabel,
                std::string("The keychain no longer holds the device secret; saving it again"));
      road_.want(Step::saveSecret);
      retryStartupSteps("Secret Service lost the secret");
      return;
    }
    stepEnded();
  });
}

void AppDelegate::keychainFailed(bool secretAtHand, std::optional<KeychainError> error) {
  watchSecretService();
  road_.failed();
  // Only what is at stake is told: a secret kept in the older setting survives a restart.
  if (secretAtHand && storedDeviceSecret() == appState.secret) return;
  const std::string body = keyringNoticeText(secretAtHand, error);
  // Each situation is told once; a later one (the keyring came, still locked) replaces it.
  if (!keyringNoticesTold_.insert(body).second) return;
  postNotice(kKeyringNoticeIdentifier, "Keyring not available", std::nullopt, body, false);
}

std::string AppDelegate::keyringNoticeText(bool secretAtHand,
                                           const std::optional<KeychainError>& error) {
  const std::int32_t status =
      error && error->code == KeychainError::Code::unhandledError ? error->status : 0;
  if (!secretAtHand) {
    if (status == kKeychainLocked || status == kKeychainDeclined) {
      return "The keyring is locked, so the device secret cannot be read. Location reports "
             "start once you unlock the keyring.";
    }
    return "No keyring service (Secret Service) answers, so the device secret cannot be read. "
           "Location reports start once a keyring is available.";
  }
  switch (status) {
    case kKeychainDeclined:
      // The same text for a declined unlock and a declined new keyring.
      return "The keyring's prompt was closed, so the device secret is not saved: this "
             "computer's registration will not survive a restart. It is saved as soon as a "
             "keyring is open, and asked for again at the next start.";
    case kKeychainNoKeyring:
      return "There is no keyring yet to keep the device secret in: this computer's registration "
             "will not survive a restart. Create a keyring (your desktop's passwords and keys "
             "manager) to keep it; it is saved as soon as one is there.";
    case kKeychainLocked:
      return "The keyring is locked, so the device secret cannot be saved: this computer's "
             "registration will not survive a restart until you unlock the keyring. It is saved "
             "as soon as the keyring is unlocked.";
    default:
      return "No keyring service (Secret Service) answers, so the device secret cannot be saved. "
             "This computer's registration will not survive a restart until a keyring is "
             "available.";
  }
}

void AppDelegate::buildMenuFor(int state) {
  constexpr const char* label = "buildMenuFor(state:)";
  if (state == curMenuState) {
    KLOG_VERBOSE(label, "Menu already in state " + std::to_string(state));
    return;
  }
  KLOG_VERBOSE(label, "Building menu " + std::to_string(state));
  using Item = CurrentState::Item;
  switch (menuState(state).value_or(MenuState::none)) {
    case MenuState::initial:
      // The items stand in the menu once; a later state 1 only hides again.
      if (currentState.menu().empty()) {
        for (auto entry :
             {std::optional(Item::registerDevice), std::optional(Item::open),
              std::optional(Item::settings), std::optional(Item::about), std::optional<Item>(),
              std::optional(Item::update), std::optional(Item::quit)}) {
          currentState.addToMenu(entry);
        }
      }
      currentState.setVisible(Item::registerDevice, false);
      currentState.setVisible(Item::open, false);
      currentState.setVisible(Item::update, false);
      break;
    case MenuState::unregistered:
      currentState.setVisible(Item::open, false);
      currentState.setVisible(Item::registerDevice, true);
      break;
    case MenuState::registered:
      currentState.setVisible(Item::open, true);
      currentState.setVisible(Item::registerDevice, false);
      currentState.setVisible(Item::update, false);
      break;
    case MenuState::updateAvailable: currentState.setVisible(Item::update, true); break;
    case MenuState::none: break;
  }
  curMenuState = state;
}

void AppDelegate::didClickOpen() {
  openLocationPage(false);
}

void AppDelegate::openLocationPage(bool afterRenewal) {
  constexpr const char* label = "didClickOpen()";
  KLOG_VERBOSE(label, std::string("Open option selected"));
  if (!appState.deviceId || !jwt.accessToken) {
    KLOG_WARN(label, std::string("Device Id or JWT are missing"));
    notifyHostConnectionError();
    return;
  }
  auto alive = std::weak_ptr(alive_);
  if (jwt.willExpire(10)) {
    if (afterRenewal) {
      // Its lifetime is 10 seconds or less, or the server named no expiry after its start.
      KLOG_WARN(label, std::string("The renewed token is not valid for more than 10 seconds, not "
                                   "opening the Location page"));
      notifyHostConnectionError();
      return;
    }
    locationConnection.renewToken([this, alive](LocationConnection::RefreshOutcome outcome) {
      using Outcome = LocationConnection::RefreshOutcome;
      if (alive.expired()) return;
      if (outcome == Outcome::refreshed || outcome == Outcome::loggedIn) {
        openLocationPage(true);
      } else if (outcome == Outcome::failed) {
        KLOG_WARN(label, std::string("Could not renew the token, not opening the Location page"));
        notifyHostConnectionError();
      }
    });
    return;
  }
  // An earlier session's exchange token, for its own server's portal, reaches no one here.
  auth.buildLocationPageUrl(
      *jwt.accessToken, *appState.deviceId, [this, alive](int status, const std::string& address) {
        if (alive.expired()) return;
        if (isBlank(address)) {
          KLOG_WARN(label, std::string("Could not build Location page URL"));
          notifyHostConnectionError();
          return;
        }
        // Without its token the page would only ask the user to log in to the portal.
        if (!carriesExchangeToken(address)) {
          KLOG_WARN(label, "No exchange token received (status " + std::to_string(status) +
                               "), not opening the Location page");
          notifyHostConnectionError();
          return;
        }
        KLOG_INFO(label, "URL to be opened " + maskedPageAddress(address));
        QUrl url(QString::fromStdString(address), QUrl::StrictMode);
        if (!isHttpsUrl(url)) {
          KLOG_WARN(label, "Location page URL is not a valid https URL, will not open it: " +
                               maskedPageAddress(address));
          return;
        }
        if (hooks_.openUrl) hooks_.openUrl(url);
      });
}

void AppDelegate::didClickDownload() {
  KLOG_VERBOSE("didClickDownload()", std::string("Download option selected"));
  openUpdateUrl("didClickDownload()");
}

void AppDelegate::openUpdateUrl(const char* label) {
  const std::string& address = adminService.updateURL;
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!isHttpsUrl(url)) {
    KLOG_WARN(label, "Update URL is not a valid https URL, will not open it: " + address);
    // Otherwise the click would seem lost; the address itself stays in the log.
    notify("Update not opened", std::nullopt,
           "The server offered the update at an address that is not a secure https address, so "
           "it was not opened.",
           false);
    return;
  }
  if (hooks_.openUrl) hooks_.openUrl(url);
}

void AppDelegate::notify(const std::string& title, const std::optional<std::string>& subtitle,
                         const std::string& body, bool action) {
  currentState.updateAction = action;
  postNotice(kNoticeIdentifier, title, subtitle, body, action);
}

void AppDelegate::postNotice(const char* identifier, const std::string& title,
                             const std::optional<std::string>& subtitle, const std::string& body,
                             bool action) {
  NoticeRequest request;
  request.identifier = identifier;
  request.title = title;
  request.subtitle = subtitle;
  request.body = body;
  request.delay = std::chrono::seconds(1);
  request.clickable = action;
  if (!hooks_.notifications) return;
  hooks_.notifications->add(request, [](std::optional<std::string> error) {
    if (error) {
      KLOG_WARN("notify(title:subtitle:body:action:)",
                "Could not display notification: " + optionalForm(true, *error));
    }
  });
}

void AppDelegate::userNotificationCenterDidReceive() {
  if (currentState.updateAction) {
    openUpdateUrl("userNotificationCenter(_:didReceive:withCompletionHandler:)");
  }
}

}  // namespace kestro::app
