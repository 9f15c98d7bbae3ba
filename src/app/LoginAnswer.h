#pragma once

#include <string>

namespace kestro {
class AppDelegate;
class AppState;
class JsonWebToken;
struct AuthResultTO;
}  // namespace kestro

namespace kestro::app {

// What the answer of a device login did.
enum class LoginAnswer {
  unregistered,  // 401: status menu 2 and the registration dialog
  loggedIn,      // 200 with an access token: the token kept, status menu 3, logged in
  failed,        // anything else, a 200 without a token among them: nothing changed
};

// Takes a device login's answer alike for start-up and the dialogs. A failed login is left to
// the caller, which logs failedLoginText() under its own source and label.
LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, kestro::AppDelegate& delegate,
                            JsonWebToken& jwt, AppState& state);

}  // namespace kestro::app
