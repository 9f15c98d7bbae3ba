/*
 * Maps the fourteen lifecycle cases to their texts by enum index, and keeps a process-wide
 * registry of which logger observes which case. Each posted case becomes a log line for the
 * observing logger's delegate. setCallbacks compares the old and new selections and adds or
 * removes only the observations that changed. post copies the matching observers under the lock
 * and calls them after releasing it, so logNotification runs without the center's mutex held. A
 * logger's destructor removes all of its observations.
 */
#include "logging/ApplicationCallbackLogger.h"

#include "logging/ApplicationEventBridge.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestro {

namespace {
// The order must match the enum's declaration order, because both conversions go by index; a new
// case needs its text at the same position and a larger array size.
constexpr std::array<std::string_view, 14> kTexts{
    "didBecomeActiveNotification",
    "didChangeOcclusionStateNotification",
    "didChangeScreenParametersNotification",
    "didFinishLaunchingNotification",
    "didFinishRestoringWindowsNotification",
    "didHideNotification",
    "didResignActiveNotification",
    "didUnhideNotification",
    "willBecomeActiveNotification",
    "willFinishLaunchingNotification",
    "willHideNotification",
    "willResignActiveNotification",
    "willTerminateNotification",
    "willUnhideNotification",
};

// An empty list and a list naming all fourteen expand alike, so switching between them changes no
// observation.
std::vector<ApplicationCallbackType> expand(const ApplicationCallbackLogger::Callbacks& callbacks) {
  if (!callbacks) return {};
  if (callbacks->empty()) return allApplicationCallbackTypes();
  return *callbacks;
}

bool contains(const std::vector<ApplicationCallbackType>& list, ApplicationCallbackType type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

// The search resumes past the inserted text, so a replacement that contains its target, as
// "NSApplication" with "NSApplication: ", is not replaced again.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}
}  // namespace

std::string_view applicationCallbackTypeText(ApplicationCallbackType type) {
  // at() throws std::out_of_range for a value outside the fourteen cases.
  return kTexts.at(static_cast<std::size_t>(type));
}

std::optional<ApplicationCallbackType> applicationCallbackTypeFromText(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<ApplicationCallbackType>(i);
  }
  return std::nullopt;
}

const std::vector<ApplicationCallbackType>& allApplicationCallbackTypes() {
  static const std::vector<ApplicationCallbackType> all = [] {
    std::vector<ApplicationCallbackType> types;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      types.push_back(static_cast<ApplicationCallbackType>(i));
    }
    return types;
  }();
  return all;
}

std::string notificationName(ApplicationCallbackType type) {
  std::string text(applicationCallbackTypeText(type));
  // ASCII arithmetic upper-cases the first letter, which works because every text begins
  // lower-case: didHideNotification becomes NSApplicationDidHideNotification.
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return "NSApplication" + text;
}

ApplicationNotificationCenter& ApplicationNotificationCenter::defaultCenter() {
  // The center is allocated once and never deleted, so it still exists when a logger's destructor
  // calls removeObserver during exit.
  static auto* center = new ApplicationNotificationCenter;
  return *center;
}

void ApplicationNotificationCenter::addObserver(ApplicationCallbackLogger* observer,
                                                ApplicationCallbackType type) {
  std::lock_guard lock(mutex_);
  // Duplicates are not checked: adding the same pair twice makes post call the logger twice, and
  // removeObserver drops every matching entry.
  observations_.push_back({observer, type});
}

void ApplicationNotificationCenter::removeObserver(ApplicationCallbackLogger* observer,
                                                   ApplicationCallbackType type) {
  std::lock_guard lock(mutex_);
  std::erase_if(observations_,
                [&](const Observation& o) { return o.observer == observer && o.type == type; });
}

void ApplicationNotificationCenter::removeObserver(ApplicationCallbackLogger* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observations_, [&](const Observation& o) { return o.observer == observer; });
}

bool ApplicationNotificationCenter::observes(const ApplicationCallbackLogger* observer,
                                             ApplicationCallbackType type) const {
  std::lock_guard lock(mutex_);
  return std::any_of(observations_.begin(), observations_.end(), [&](const Observation& o) {
    return o.observer == observer && o.type == type;
  });
}

void ApplicationNotificationCenter::post(ApplicationCallbackType type) {
  std::vector<ApplicationCallbackLogger*> receivers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observations_) {
      if (o.type == type) receivers.push_back(o.observer);
    }
  }
  const std::string name = notificationName(type);
  for (auto* receiver : receivers) receiver->logNotification(name);
}

ApplicationCallbackLogger::ApplicationCallbackLogger(ApplicationNotificationCenter& center)
    : center_(center) {}

ApplicationCallbackLogger::~ApplicationCallbackLogger() {
  center_.removeObserver(this);
}

std::weak_ptr<ApplicationCallbackLoggerDelegate> ApplicationCallbackLogger::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void ApplicationCallbackLogger::setDelegate(
    std::weak_ptr<ApplicationCallbackLoggerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

ApplicationCallbackLogger::Callbacks ApplicationCallbackLogger::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

void ApplicationCallbackLogger::setCallbacks(Callbacks callbacks) {
  Callbacks old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(callbacks_, callbacks);
  }
  const auto oldTypes = expand(old);
  const auto newTypes = expand(callbacks);
  std::vector<ApplicationCallbackType> gone, added;
  // For example, old {didHide, didUnhide} and new {didHide, willTerminate} give gone {didUnhide}
  // and added {willTerminate}; didHide stays registered.
  for (auto type : oldTypes) {
    if (!contains(newTypes, type)) gone.push_back(type);
  }
  for (auto type : newTypes) {
    if (!contains(oldTypes, type)) added.push_back(type);
  }
  if (!gone.empty()) removeObservers(gone);
  if (!added.empty()) addObservers(added);
}

void ApplicationCallbackLogger::removeObservers(const std::vector<ApplicationCallbackType>& types) {
  for (auto type : types) center_.removeObserver(this, type);
}

void ApplicationCallbackLogger::addObservers(const std::vector<ApplicationCallbackType>& types) {
  // The application may have been made after the log manager; its signals feed the center from
  // the first observation made once it exists.
  ApplicationEventBridge::installOnApplication();
  for (auto type : types) center_.addObserver(this, type);
}

void ApplicationCallbackLogger::logNotification(std::string_view name) {
  std::string text(name);
  replaceAll(text, "NSApplication", "NSApplication: ");
  replaceAll(text, "Notification", "");
  // The delegate is held weakly, so a delegate that is already destroyed drops the notification
  // silently; the level is read again at each notification.
  if (auto receiver = delegate().lock()) receiver->log(text, level());
}

}  // namespace kestro
