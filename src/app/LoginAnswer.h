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
  unregistered,   // 401: status menu 2 and the registration dialog
  loggedIn,       // 200: the token kept, status menu 3, logged in
  unknownStatus,  // anything else: nothing changed
};

// Takes a device login's answer alike for start-up and the dialogs. An unknown status is left to
// the caller, which logs unknownLoginStatus() under its own source and label.
LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, kestro::AppDelegate& delegate,
                            JsonWebToken& jwt, AppState& state);

std::string unknownLoginStatus(int status);

}  // namespace kestro::app
