/*
 * Applies a device login's answer to the delegate's menu, the stored token and the app state, with
 * one branch per outcome.
 */
#include "app/LoginAnswer.h"

#include "records/AuthResultTO.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"

namespace kestro::app {

LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, kestro::AppDelegate& delegate,
                            JsonWebToken& jwt, AppState& state) {
  // 401 is tested first, so an unauthorized answer always counts as unregistered, whatever the
  // result holds.
  if (status == 401) {
    delegate.buildMenuFor(2);
    delegate.didClickRegister();
    return LoginAnswer::unregistered;
  }
  if (loggedInBy(status, result)) {
    // The token is stored before the menu changes and the logged-in flag is set.
    jwt.update(result);
    delegate.buildMenuFor(3);
    state.loggedIn = true;
    return LoginAnswer::loggedIn;
  }
  return LoginAnswer::failed;
}

}  // namespace kestro::app
