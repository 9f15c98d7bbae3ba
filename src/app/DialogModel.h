#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro {
class AppDelegate;
class ApiClient;
class AppState;
class AuthServiceClient;
class Bundle;
class Defaults;
class JsonWebToken;
class TessilInfo;
}  // namespace kestro

namespace kestro::app {

// The objects the dialog models work with. shared() gives the running client's; tests put their
// own in place. Main thread only, like the objects themselves.
struct DialogContext {
  AuthServiceClient* auth = nullptr;
  // Every client whose base URL follows the server configuration (auth, location, admin).
  std::vector<ApiClient*> clients;
  AppState* appState = nullptr;
  JsonWebToken* jwt = nullptr;
  TessilInfo* tessilInfo = nullptr;
  Defaults* defaults = nullptr;
  const Bundle* bundle = nullptr;
  // Moves the status menu and opens the registration dialog.
  std::function<kestro::AppDelegate&()> delegate;
  // The application delegate's didClickVerify() and the end of the application.
  std::function<void()> didClickVerify;
  std::function<void()> terminate;
  // A host was stored: the application delegate fetches its configuration and logs the device in
  // there, under the guards of its retries. None: nothing is fetched.
  std::function<void(const std::string& host)> hostSaved;
  // The registration was verified: the application delegate logs the device in on its road, where
  // a failed login is retried. None: nothing logs in.
  std::function<void()> registrationVerified;
  // The host could not be written to the settings file: the application delegate tells the user
  // and writes it again with the start-up steps. None: not retried.
  std::function<void(const std::string& key, const std::string& value)> settingNotSaved;
  // The host the client works with, as the owner of the stored settings reads it. None: the
  // settings file's.
  std::function<std::optional<std::string>()> storedHost;
  // Why the settings file cannot be read, a damaged device id included, as that owner judges it.
  // None: Defaults::unreadable().
  std::function<std::optional<std::string>()> settingsUnreadable;

  static DialogContext shared();
};

// Base of the dialog models: the state a dialog shows and the actions of its buttons, without a
// display. The widget bound to it redraws on changed() and hides its own window on
// closeRequested(); a model never closes any other window.
class DialogModel : public QObject {
  Q_OBJECT
public:
  explicit DialogModel(DialogContext context, QObject* parent = nullptr)
      : QObject(parent), context_(std::move(context)) {}
  const DialogContext& context() const { return context_; }

signals:
  void changed();
  void closeRequested();

protected:
  DialogContext context_;
};

}  // namespace kestro::app
