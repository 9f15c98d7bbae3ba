#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Level.h"

namespace kestro {

enum class ApplicationCallbackType {
  didBecomeActiveNotification,
  didChangeOcclusionStateNotification,
  didChangeScreenParametersNotification,
  didFinishLaunchingNotification,
  didFinishRestoringWindowsNotification,
  didHideNotification,
  didResignActiveNotification,
  didUnhideNotification,
  willBecomeActiveNotification,
  willFinishLaunchingNotification,
  willHideNotification,
  willResignActiveNotification,
  willTerminateNotification,
  willUnhideNotification,
};

std::string_view applicationCallbackTypeText(ApplicationCallbackType type);
std::optional<ApplicationCallbackType> applicationCallbackTypeFromText(std::string_view text);
const std::vector<ApplicationCallbackType>& allApplicationCallbackTypes();
// The application notification a case stands for, e.g. "NSApplicationDidHideNotification".
std::string notificationName(ApplicationCallbackType type);

class ApplicationCallbackLoggerDelegate {
public:
  virtual ~ApplicationCallbackLoggerDelegate() = default;
  virtual void log(const std::string& message, Level level) = 0;
};

class ApplicationCallbackLogger;

// The process's application notifications. Posting calls the observers on the posting thread.
// ApplicationEventBridge feeds it from the Qt application's own signals.
class ApplicationNotificationCenter {
public:
  static ApplicationNotificationCenter& defaultCenter();

  void addObserver(ApplicationCallbackLogger* observer, ApplicationCallbackType type);
  void removeObserver(ApplicationCallbackLogger* observer, ApplicationCallbackType type);
  void removeObserver(ApplicationCallbackLogger* observer);
  void post(ApplicationCallbackType type);
  bool observes(const ApplicationCallbackLogger* observer, ApplicationCallbackType type) const;

private:
  struct Observation {
    ApplicationCallbackLogger* observer;
    ApplicationCallbackType type;
  };
  mutable std::mutex mutex_;
  std::vector<Observation> observations_;
};

// Turns application lifecycle notifications into log texts for its delegate.
class ApplicationCallbackLogger {
public:
  using Callbacks = std::optional<std::vector<ApplicationCallbackType>>;

  // Delegate none, callbacks an empty list (all fourteen), level debug; observes nothing yet.
  explicit ApplicationCallbackLogger(
      ApplicationNotificationCenter& center = ApplicationNotificationCenter::defaultCenter());
  virtual ~ApplicationCallbackLogger();
  ApplicationCallbackLogger(const ApplicationCallbackLogger&) = delete;
  ApplicationCallbackLogger& operator=(const ApplicationCallbackLogger&) = delete;

  std::weak_ptr<ApplicationCallbackLoggerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<ApplicationCallbackLoggerDelegate> delegate);
  // none = no notification, an empty list = all fourteen, otherwise the listed ones. Writing
  // re-registers the observers at once.
  Callbacks callbacks() const;
  void setCallbacks(Callbacks callbacks);
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

  virtual void removeObservers(const std::vector<ApplicationCallbackType>& types);
  virtual void addObservers(const std::vector<ApplicationCallbackType>& types);

  // Called by the notification center with the notification's name.
  void logNotification(std::string_view name);

private:
  ApplicationNotificationCenter& center_;
  mutable std::mutex mutex_;
  std::weak_ptr<ApplicationCallbackLoggerDelegate> delegate_;
  Callbacks callbacks_{std::vector<ApplicationCallbackType>{}};
  std::atomic<Level> level_{Level::debug};
};

}  // namespace kestro
