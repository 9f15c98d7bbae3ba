#include "app/AppDelegate.h"

#include <QTimer>
#include <QUuid>
#include <algorithm>

#include "app/LoginAnswer.h"
#include "logging/KestroLogger.h"
#include "netdisco/NetworkUtils.h"
#include "records/AuthResultTO.h"
#include "records/Bundle.h"
#include "records/Defaults.h"
#include "records/DeviceLoginTO.h"
#include "records/OptionalForm.h"
#include "records/PlatformInfoTO.h"
#include "records/StringHelpers.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/KeychainUtils.h"
#include "server/LocationConnection.h"
#include "server/TessilInfo.h"

namespace kestro::app {

namespace {

constexpr const char* kSetupLabel = "setupProperties(completed:)";
constexpr const char* kCredentialsLabel = "loadCredentials()";
constexpr const char* kRetryLabel = "serverPathAvailable()";

bool isHttpsUrl(const QUrl& url) {
  return url.isValid() && url.scheme() == "https" && !url.host().isEmpty();
}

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
      hooks_(std::move(hooks)) {
  // The delegate answers clicks from its creation on, so that none is lost before launch ends.
  if (hooks_.notifications) {
    hooks_.notifications->clicked = [this, alive = std::weak_ptr(alive_)] {
      if (!alive.expired()) userNotificationCenterDidReceive();
    };
  }
}

AppDelegate::~AppDelegate() = default;

std::chrono::steady_clock::time_point AppDelegate::now() const {
  return hooks_.now ? hooks_.now() : std::chrono::steady_clock::now();
}

void AppDelegate::applicationDidFinishLaunching() {
  checkAccessLldp();
  buildMenuFor(1);
  setupProperties([this] { startupCompletion(); });
}

void AppDelegate::setupProperties(std::function<void()> completed) {
  registerDefaults();
  logger.setEnabled(defaults().boolean("logsEnabled"));
  startupBegun_ = true;
  // The configuration and login may be retried later; only this first road completes start-up.
  auto done = once(std::move(completed));
  loadCredentials([this, alive = std::weak_ptr(alive_), done] {
    if (alive.expired()) return;
    // A blank stored host is no host: fetching from it could never succeed.
    if (auto api = defaults().string("api"); !isBlank(api)) storedApiHost = *api;
    if (!isBlank(storedApiHost)) {
      fetchConfiguration(done);
      return;
    }
    KLOG_VERBOSE(kSetupLabel, std::string("No API URL found, opening Settings dialog..."));
    didClickSettings();
    done();
  });
}

void AppDelegate::fetchConfiguration(std::function<void()> completed) {
  fetchUnderWay_ = true;
  configurationWanted_ = false;
  auto alive = std::weak_ptr(alive_);
  tessilInfo.populate(
      *storedApiHost,
      [this, alive, completed] {
        if (alive.expired()) return;
        fetchUnderWay_ = false;
        configurationLoaded(completed);
      },
      [this, alive, completed] {
        if (alive.expired()) return;
        fetchUnderWay_ = false;
        // The network is often not up yet at login: start-up goes on without the server and the
        // fetch is repeated once a network path is there.
        configurationWanted_ = true;
        KLOG_WARN(kSetupLabel,
                  std::string("Server configuration not loaded, trying again on the next network "
                              "path"));
        if (completed) completed();
      });
}

void AppDelegate::configurationLoaded(std::function<void()> completed) {
  const std::string api = tessilInfo.apiUrl.value_or(std::string());
  auth.endpoint = api;
  KestroServiceClient::shared().endpoint = api;
  adminService.endpoint = api;
  KLOG_DEBUG(kSetupLabel, "API endpoint set to " + auth.endpoint);
  logIn(std::move(completed));
}

void AppDelegate::logIn(std::function<void()> completed) {
  loginUnderWay_ = true;
  auto alive = std::weak_ptr(alive_);
  auto attempt = [this, alive, completed = std::move(completed)] {
    if (alive.expired()) return;
    if (!appState.deviceId || !appState.secret) {
      loginUnderWay_ = false;
      KLOG_WARN(kSetupLabel, std::string("Could not load Device Id and/or secret"));
      // An unreadable keychain may answer later; a missing device id will not change.
      if (secretUnread_ && appState.deviceId) scheduleLoginRetry();
      if (completed) completed();
      return;
    }
    DeviceLoginTO login{*appState.deviceId, *appState.secret, makePlatformInfo()};
    auth.loginWithStatus(login, [this, alive, completed](int status, const AuthResultTO& result) {
      if (alive.expired()) return;
      loginUnderWay_ = false;
      loginAnswered(status, result);
      if (completed) completed();
    });
  };
  // A secret the keychain could not hand over before is asked for again, never replaced.
  if (secretUnread_) {
    loadSecret(std::move(attempt));
  } else {
    attempt();
  }
}

void AppDelegate::loginAnswered(int status, const AuthResultTO& result) {
  if (takeLoginAnswer(status, result, *this, jwt, appState) != LoginAnswer::unknownStatus) {
    loginRetryWanted_ = false;
    loginFailures_ = 0;
    return;
  }
  KLOG_WARN(kSetupLabel, unknownLoginStatus(status));
  if (status == -1 || (status >= 500 && status <= 599)) scheduleLoginRetry();
}

void AppDelegate::scheduleLoginRetry() {
  auto pause = std::chrono::seconds(kFirstLoginRetryPause);
  for (int i = 0; i < loginFailures_ && pause < kLongestLoginRetryPause; ++i) pause *= 2;
  pause = std::min(pause, std::chrono::seconds(kLongestLoginRetryPause));
  ++loginFailures_;
  loginRetryWanted_ = true;
  nextLoginAttempt_ = now() + pause;
  KLOG_INFO(kSetupLabel, "Login will be tried again on a network path after " +
                             std::to_string(pause.count()) + " seconds");
}

void AppDelegate::serverPathAvailable() {
  if (!startupBegun_ || fetchUnderWay_ || loginUnderWay_) return;
  if (configurationWanted_) {
    // A host saved in the settings meanwhile brought its own configuration and login.
    if (jwt.accessToken || !storedApiHost) {
      configurationWanted_ = false;
      return;
    }
    KLOG_INFO(kRetryLabel, std::string("Loading the server configuration again"));
    fetchConfiguration({});
    return;
  }
  if (!loginRetryWanted_) return;
  if (jwt.accessToken || !appState.deviceId) {
    loginRetryWanted_ = false;
    loginFailures_ = 0;
    return;
  }
  if (now() < nextLoginAttempt_) return;
  KLOG_INFO(kRetryLabel, std::string("Trying the device login again"));
  logIn({});
}

void AppDelegate::startupCompletion() {
  if (startupCompleted_) return;
  startupCompleted_ = true;
  const Bundle& bundle = Bundle::main();
  KLOG_INFO("applicationDidFinishLaunching(_:)",
            "Launching Kestro ver " + optionalForm(bundle.appVersion()) + ", build " +
                optionalForm(bundle.buildNumber()));
  addLoginItem();
  setupSleepListener();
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
  if (auto api = defaults().string("api")) storedApiHost = *api;
  Props props;
  props.host = storedApiHost.value_or(std::string());
  props.lldpTimeout = lldpWaitMinutes();
  props.logsEnabled = defaults().boolean("logsEnabled");
  return props;
}

void AppDelegate::addLoginItem() {
  if (!hooks_.loginItem || hooks_.loginItem->isEnabled()) return;
  KLOG_INFO("addLoginItem()", std::string("Adding Kestro to Login Items"));
  hooks_.loginItem->enable();
}

void AppDelegate::setupSleepListener() {
  KLOG_INFO("setupSleepListener()", std::string("Setting up sleep event listener"));
  if (hooks_.observeSleepAndWake) hooks_.observeSleepAndWake();
}

void AppDelegate::loadCredentials(std::function<void()> completed) {
  if (auto token = storedDeviceToken()) {
    KLOG_INFO(kCredentialsLabel, "Using device Id " + *token);
    appState.deviceId = Uuid::parse(*token);
    defaults().setString("token", *token);
  } else {
    const std::string fresh =
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    appState.deviceId = Uuid::parse(fresh);
    defaults().setString("token", fresh);
  }
  loadSecret(std::move(completed));
}

void AppDelegate::loadSecret(std::function<void()> completed) {
  readKeychainPassword(
      "secret", [this, alive = std::weak_ptr(alive_), completed = std::move(completed)](
                    std::optional<std::string> value, std::optional<KeychainError> error) {
        if (alive.expired()) return;
        if (value) {
          appState.secret = std::move(value);
          secretUnread_ = false;
          completed();
          return;
        }
        if (error && error->code != KeychainError::Code::notFound) {
          // A keychain that is locked or not up yet is no proof that the device has no secret: a
          // new one would replace its registered identity.
          KLOG_WARN(kCredentialsLabel,
                    "Could not read secret from Keychain: " + error->description());
          secretUnread_ = true;
          completed();
          return;
        }
        secretUnread_ = false;
        if (auto older = storedDeviceSecret()) {
          appState.secret = older;
          saveSecret(*older, [completed](bool saved) {
            // Kept in the setting until the keychain holds it, so that it is stored somewhere.
            if (saved) defaults().removeObject("secret");
            completed();
          });
          return;
        }
        std::string fresh = randomHexString(64);
        appState.secret = fresh;
        saveSecret(fresh, [completed](bool) { completed(); });
      });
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
    return;
  }
  auto alive = std::weak_ptr(alive_);
  if (jwt.willExpire(10)) {
    if (afterRenewal) {
      KLOG_WARN(label, std::string("Token expires within 10 seconds after its renewal, not "
                                   "opening the Location page"));
      return;
    }
    locationConnection.renewToken([this, alive](LocationConnection::RefreshOutcome outcome) {
      using Outcome = LocationConnection::RefreshOutcome;
      if (alive.expired()) return;
      if (outcome == Outcome::refreshed || outcome == Outcome::loggedIn) openLocationPage(true);
    });
    return;
  }
  auth.buildLocationPageUrl(
      *jwt.accessToken, *appState.deviceId, [this, alive](int, const std::string& address) {
        if (alive.expired()) return;
        if (isBlank(address)) {
          KLOG_WARN(label, std::string("Could not build Location page URL"));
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
    return;
  }
  if (hooks_.openUrl) hooks_.openUrl(url);
}

void AppDelegate::notify(const std::string& title, const std::optional<std::string>& subtitle,
                         const std::string& body, bool action) {
  currentState.updateAction = action;
  NoticeRequest request;
  request.identifier = "Notification";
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
