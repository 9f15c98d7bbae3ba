#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/LoginAnswer.h"

namespace kestro {

// What server access and location reporting need of the application: showing an outcome to the
// user, moving the status menu and opening the registration dialog. The tray application
// implements it; tests install a recording one.
class AppDelegate {
public:
  virtual ~AppDelegate() = default;

  virtual void notify(const std::string& title, const std::optional<std::string>& subtitle,
                      const std::string& body, bool action) = 0;
  virtual void buildMenuFor(int state) = 0;
  virtual void didClickRegister() = 0;
  // A device login that server access sent itself (a token renewal's fallback) got `answer`,
  // taken with takeLoginAnswer(): the application counts a failure with its own logins and holds
  // every login back for the server's `retryAfter`. Nothing by default.
  virtual void renewalLoginAnswered(LoginAnswer /*answer*/,
                                    std::optional<std::chrono::seconds> /*retryAfter*/) {}

  // The notice for a server that cannot be reached: its configuration fetch failed, its reports
  // keep failing, or it gave no exchange token for the location page.
  void notifyHostConnectionError();

  // The running application's delegate; a delegate that does nothing until one is installed.
  static AppDelegate& current();
  static void install(AppDelegate* delegate);
};

}  // namespace kestro
