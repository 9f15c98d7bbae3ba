#pragma once

#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// What the application needs of the desktop around it. The Linux means live in linux/ and
// widgets/; tests put recording or scripted ones in their place.
namespace kestro::app {

// One local notice. The client's notices share one identifier, so a new one replaces the one
// before it. The keyring notice and the settings notices have identifiers of their own, which no
// other notice replaces unseen; the two settings notices (not saved, not readable) share theirs,
// the later replacing the earlier.
struct NoticeRequest {
  std::string identifier;
  std::string title;
  std::optional<std::string> subtitle;  // shown as the first body line when given
  std::string body;
  std::chrono::milliseconds delay{1000};  // a newer notice posted before then replaces it
  bool clickable = false;                 // a click reaches NotificationCenter::clicked
  std::string imagePath;  // a picture file shown beside the text where the server supports one
};

// Authorization as the notification server grants it.
enum class NotificationAuthorization { notDetermined = 0, denied = 1, authorized = 2 };

class NotificationCenter {
public:
  virtual ~NotificationCenter() = default;
  // `completed` runs later on the main thread; an error text when the request failed.
  virtual void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> completed) = 0;
  virtual void getAuthorizationStatus(
      std::function<void(NotificationAuthorization status)> completed) = 0;
  // Schedules the notice; `completed` gets an error text when it could not be shown.
  virtual void add(const NoticeRequest& request,
                   std::function<void(std::optional<std::string> error)> completed) = 0;
  // What was told under `identifier` no longer holds (its session ended): a notice still in its
  // delay is not shown, and the shown one's click reaches `clicked` no more (a clickable one is
  // taken off the screen). Nothing by default.
  virtual void withdraw(const std::string& identifier) { (void)identifier; }
  // Set by the application delegate: the user clicked the latest notice.
  std::function<void()> clicked;
};

// Whether the client starts at login, and switching that on.
class LoginItemSwitch {
public:
  virtual ~LoginItemSwitch() = default;
  virtual bool isEnabled() const = 0;
  // The user switched it off: start-up leaves that choice as it is.
  virtual bool isDisabledByUser() const { return false; }
  // Switches it on; false when that failed (the switch logs why).
  virtual bool enable() = 0;
};

enum class DialogKind { registration, verification, snooze, settings, about, quit };

// What an opener hands the dialog it opens.
struct DialogValues {
  // Settings: the stored values and whether LLDP capture is permitted. They reach the dialog
  // only when it is created.
  std::string host;
  std::int64_t lldpTimeout = 0;
  bool logsEnabled = false;
  bool showLldp = false;
  // Registration (when created) and verification (on every opening): the current AppState.email.
  std::string email;
};

class AppDelegate;

// The dialog windows: one per kind, created on first opening and kept for the run; opening
// raises, activates and centres it above ordinary windows.
class DialogHost {
public:
  virtual ~DialogHost() = default;
  virtual void open(DialogKind kind, const DialogValues& values) = 0;
  // The session the registration and verification dialogs belong to has ended (another server,
  // another device id): they close, and what they hold goes to no server. Nothing by default.
  virtual void closeSessionDialogs() {}
  // Set by the application delegate's openers: the registration dialog's Send opens the
  // verification dialog through it, and the quit dialog's Yes ends the application.
  AppDelegate* appDelegate = nullptr;
};

}  // namespace kestro::app
