#include "app/LoginAnswer.h"

#include "records/AuthResultTO.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/JsonWebToken.h"

namespace kestro::app {

LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, kestro::AppDelegate& delegate,
                            JsonWebToken& jwt, AppState& state) {
  if (status == 401) {
    delegate.buildMenuFor(2);
    delegate.didClickRegister();
    return LoginAnswer::unregistered;
  }
  // A 200 whose body was cut off or carries no token is no login: reports would have no token.
  if (status == 200 && result.accessToken) {
    jwt.update(result);
    delegate.buildMenuFor(3);
    state.loggedIn = true;
    return LoginAnswer::loggedIn;
  }
  return LoginAnswer::failed;
}

std::string failedLoginText(int status, const AuthResultTO& result) {
  if (status == 200 && !result.accessToken) {
    return "Login call answered 200 without an access token";
  }
  return "Unknown status received from login call " + std::to_string(status);
}

}  // namespace kestro::app
