#include "app/DialogModel.h"

#include <QPointer>

#include "records/AuthResultTO.h"
#include "records/Bundle.h"
#include "records/Defaults.h"
#include "records/DeviceLoginTO.h"
#include "server/AdminServiceClient.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/KeychainUtils.h"
#include "server/TessilInfo.h"

namespace kestro::app {

DialogContext DialogContext::shared() {
  DialogContext context;
  context.auth = &AuthServiceClient::shared();
  context.clients = {&AuthServiceClient::shared(), &KestroServiceClient::shared(),
                     &AdminServiceClient::shared()};
  context.appState = &AppState::shared();
  context.jwt = &JsonWebToken::shared();
  context.tessilInfo = &TessilInfo::shared();
  context.defaults = &kestro::defaults();
  context.bundle = &Bundle::main();
  context.delegate = []() -> kestro::AppDelegate& { return kestro::AppDelegate::current(); };
  return context;
}

void DialogModel::logInAgain(std::function<void(int, const AuthResultTO&, LoginAnswer)> answered) {
  AppState& state = *context_.appState;
  if (!state.deviceId || !state.secret) return;
  state.loggedIn = false;
  DeviceLoginTO login{*state.deviceId, *state.secret, makePlatformInfo()};
  context_.auth->loginWithStatus(login, [self = QPointer(this), answered = std::move(answered)](
                                            int status, const AuthResultTO& result) {
    if (!self) return;
    const DialogContext& c = self->context_;
    answered(
        status, result,
        takeLoginAnswer(status, result, LoginRoad::startup, c.delegate(), *c.jwt, *c.appState));
  });
}

}  // namespace kestro::app
