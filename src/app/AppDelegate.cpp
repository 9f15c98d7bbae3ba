#include "app/AppDelegate.h"

#include "logging/KestroLogger.h"
#include "server/AdminServiceClient.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/LocationConnection.h"
#include "server/TessilInfo.h"

namespace kestro::app {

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
      hooks_(std::move(hooks)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {}
void AppDelegate::setupProperties(std::function<void()> completed) {
  if (completed) completed();
}
AppDelegate::Props AppDelegate::loadProps() {
  return {};
}
void AppDelegate::addLoginItem() {}
void AppDelegate::setupSleepListener() {}
void AppDelegate::loadCredentials(std::function<void()> completed) {
  if (completed) completed();
}
void AppDelegate::serverPathAvailable() {}
void AppDelegate::notify(const std::string&, const std::optional<std::string>&, const std::string&,
                         bool) {}
void AppDelegate::buildMenuFor(int) {}
void AppDelegate::didClickOpen() {}
void AppDelegate::didClickDownload() {}
void AppDelegate::userNotificationCenterDidReceive() {}

}  // namespace kestro::app
