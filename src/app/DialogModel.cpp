/*
 * Fills a dialog context from the running client's process-wide objects. The optional callbacks
 * are left unset here, so DialogModels fills them with forwards to the delegate that opened it.
 */
#include "app/DialogModel.h"

#include "records/Bundle.h"
#include "records/Defaults.h"
#include "server/AdminServiceClient.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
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
  // Looked up at each call, not captured, so it follows whichever delegate is current.
  context.delegate = []() -> kestro::AppDelegate& { return kestro::AppDelegate::current(); };
  return context;
}

}  // namespace kestro::app
