#include "server/LoginAnswer.h"

#include <utility>

#include "records/AuthResultTO.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/JsonWebToken.h"

namespace kestro {

bool carriesAccessToken(const AuthResultTO& result) {
  return !isBlank(result.accessToken);
}

bool loggedInBy(int status, const AuthResultTO& result) {
  return status == 200 && carriesAccessToken(result);
}

std::string failedLoginText(int status, const AuthResultTO& result) {
  if (status == 200 && !carriesAccessToken(result)) {
    return "Login call answered 200 without an access token";
  }
  return "Unknown status received from login call " + std::to_string(status);
}

LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, LoginRoad road,
                            AppDelegate& delegate, JsonWebToken& jwt, AppState& state) {
  if (status == 401) {
    const bool wasLoggedIn = std::exchange(state.loggedIn, false);
    if (wasLoggedIn) {
      delegate.notify("Registration needed", std::nullopt, "Please register your device", false);
    }
    if (wasLoggedIn || road == LoginRoad::startup) {
      delegate.buildMenuFor(2);
      delegate.didClickRegister();
    }
    return LoginAnswer::unregistered;
  }
  if (!loggedInBy(status, result)) return LoginAnswer::failed;
  jwt.update(result);
  if (road == LoginRoad::startup) {
    delegate.buildMenuFor(3);
    state.loggedIn = true;
  }
  return LoginAnswer::loggedIn;
}

}  // namespace kestro
