/*
 * Judges a device login's answer: isUsableToken, carriesAccessToken and loggedInBy build on each
 * other, and takeLoginAnswer applies their verdict to the token store, the login flag and the
 * menu.
 */
#include "server/LoginAnswer.h"

#include <algorithm>
#include <utility>

#include "records/AuthResultTO.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/JsonWebToken.h"

namespace kestro {

bool isUsableToken(const std::string& token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '\x21' && c <= '\x7e'; });
}

bool carriesAccessToken(const AuthResultTO& result) {
  return result.accessToken && isUsableToken(*result.accessToken);
}

bool loggedInBy(int status, const AuthResultTO& result) {
  return status == 200 && carriesAccessToken(result);
}

std::string failedLoginText(int status, const AuthResultTO& result) {
  // Checked before carriesAccessToken, so a missing or blank token gets its own text rather than
  // the invalid-value one.
  if (status == 200 && isBlank(result.accessToken)) {
    return "Login call answered 200 without an access token";
  }
  if (status == 200 && !carriesAccessToken(result)) {
    // The token itself stays out of the log.
    return "Login call answered 200 with an access token that is no valid header value";
  }
  return "Unknown status received from login call " + std::to_string(status);
}

LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, LoginRoad road,
                            AppDelegate& delegate, JsonWebToken& jwt, AppState& state) {
  if (status == 401) {
    // std::exchange reads and clears the flag in one step, so both the notice and the dialog test
    // depend on the state before this 401.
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
  // Only reached with a usable token, so the stored token is never one that breaks the header.
  jwt.update(result);
  if (road == LoginRoad::startup) {
    delegate.buildMenuFor(3);
    state.loggedIn = true;
  }
  return LoginAnswer::loggedIn;
}

}  // namespace kestro
