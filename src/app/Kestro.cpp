#include "app/Kestro.h"

#include "app/NetworkChangeHandler.h"
#include "logging/KestroLogger.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/JsonWebToken.h"
#include "server/LocationConnection.h"

namespace kestro::app {

void Kestro::wireSharedObjects() {
  static bool wired = false;
  if (wired) return;
  wired = true;
  AuthServiceClient& auth = AuthServiceClient::shared();
  AdminServiceClient& admin = AdminServiceClient::shared();
  LocationConnection& connection = LocationConnection::shared();
  // A successful login asks for the daily report; before start-up is done the controller drops
  // it.
  auth.dailyReportRequested = [&connection] { connection.sendNetDiscoRequest(); };
  // The update check asks only while start-up is done and the computer is awake and online.
  admin.readyForServer = [] {
    const AppState& state = AppState::shared();
    return state.initDone && !state.sleeping && !state.offline;
  };
  // The update check runs again after a renewal, so it continues only once a token is held that
  // its own test accepts; a login refused as unauthorized would otherwise renew forever.
  admin.refreshJwtRequest = [&connection](std::function<void(bool)> finished) {
    connection.renewToken(
        [finished = std::move(finished)](LocationConnection::RefreshOutcome outcome) {
          using Outcome = LocationConnection::RefreshOutcome;
          bool renewed = outcome == Outcome::refreshed || outcome == Outcome::loggedIn;
          if (finished) finished(renewed && !JsonWebToken::shared().willExpire(10));
        });
  };
}

void Kestro::endSharedObjects() {
  HttpTransport::end();
  KestroLogger::shared().flush();
}

Kestro::Kestro(AppDelegate::Hooks hooks, std::unique_ptr<LocationSource> locMgr, QObject* parent)
    : QObject(parent), locMgr_(std::move(locMgr)) {
  wireSharedObjects();
  NetworkStatusMonitor& monitor = NetworkStatusMonitor::shared();
  appDelegate_ = std::make_unique<AppDelegate>(std::move(hooks));
  kestro::AppDelegate::install(appDelegate_.get());
  if (locMgr_) {
    // Connected before the source starts, so that nothing it tells at once is lost.
    connect(locMgr_.get(), &LocationSource::authorizationChanged, this,
            [this](int status) { delegate_.locationManagerDidChangeAuthorization(status); });
    connect(locMgr_.get(), &LocationSource::locationUpdated, this, [this](const QString& update) {
      delegate_.locationManagerDidUpdate(update.toStdString());
      // The steady update comes also where the network never changes: what start-up could not
      // finish is tried again with it.
      appDelegate_->locationUpdated();
    });
    locMgr_->requestAlwaysAuthorization();
    locMgr_->startUpdatingLocation();
  }
  setupNotifications();
  monitor.startMonitoring(NetworkChangeHandler(*appDelegate_));
}

Kestro::~Kestro() {
  // The change handler posts through the delegate that goes with this.
  NetworkStatusMonitor::shared().stopMonitoring();
  kestro::AppDelegate::install(nullptr);
}

void Kestro::setupNotifications() {
  NotificationCenter* center = appDelegate_->hooks().notifications;
  if (!center) return;
  center->requestAuthorization([](bool, std::optional<std::string> error) {
    if (error) KLOG_ERROR("setupNotifications()", "Error: " + *error);
  });
  center->getAuthorizationStatus([](NotificationAuthorization status) {
    if (status == NotificationAuthorization::authorized) {
      KLOG_INFO("setupNotifications()", std::string("Notifications were authorized"));
    } else if (status == NotificationAuthorization::denied) {
      KLOG_INFO("setupNotifications()", std::string("Notifications were denied"));
    }
  });
}

void Kestro::run() {
  appDelegate_->applicationDidFinishLaunching();
}

}  // namespace kestro::app
