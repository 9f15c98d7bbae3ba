#pragma once

#include <string>

namespace kestro {

class AppDelegate;
class AppState;
class JsonWebToken;
struct AuthResultTO;

// What the answer of a device login did.
enum class LoginAnswer {
  unregistered,  // 401: the device must register
  loggedIn,      // 200 with an access token: the token kept
  failed,        // anything else, a 200 without a token among them: nothing changed
};

// Which road sent a device login.
enum class LoginRoad {
  startup,  // start-up, its retries, a saved host, a verified registration
  renewal,  // the fallback of a failed token renewal
};

// Whether `token` can go out as a bearer token: visible ASCII (0x21..0x7E) only, and not empty.
// Anything else (a space, a control character such as CR or LF, a non-ASCII letter) would break
// the Authorization header or add lines of its own to the request.
bool isUsableToken(const std::string& token);
// Whether an answer carries a usable access token (isUsableToken()). A login or renewal answered
// without one gave nothing to report with.
bool carriesAccessToken(const AuthResultTO& result);
// Whether a device login's answer logged the device in: 200 with a usable access token. A 200
// whose body was cut off or carries no such token is no login.
bool loggedInBy(int status, const AuthResultTO& result);
// Why an answer that did not log in is not what was asked for (401 aside), for the log.
std::string failedLoginText(int status, const AuthResultTO& result);

// Takes a device login's answer, the same on every road. Logged in: the token is kept; on the
// start-up road the menu shows the registered state and the device counts as logged in. 401: a
// device that was logged in is told "Registration needed"; the menu shows the unregistered state
// and the registration dialog opens, on a renewal's road only when the device was logged in (once
// per logged-in period, not at every report); the device no longer counts as logged in. A failed
// login changes nothing and is left to the caller, which logs failedLoginText() under its own
// source and label.
LoginAnswer takeLoginAnswer(int status, const AuthResultTO& result, LoginRoad road,
                            AppDelegate& delegate, JsonWebToken& jwt, AppState& state);

}  // namespace kestro
