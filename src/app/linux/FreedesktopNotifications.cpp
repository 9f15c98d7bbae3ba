/*
 * Delivers notices to the desktop notification server over D-Bus, one Notify call at a time. add()
 * parks each request in waiting_ under its identifier with its own single-shot timer. When the
 * timer fires, due() moves the request to the due_ queue, and post() sends the oldest one: first
 * GetCapabilities, then Notify, using the replaces_id that shown_ holds for that identifier.
 * Because only one call is in flight, a later notice of the same identifier already sees the id
 * the earlier one got. sent() clears inFlight_ and calls post() again, draining the queue, while
 * withdraw() and ActionInvoked read the same shown_ and last* state.
 */
#include "app/linux/FreedesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QUrl>
#include <QVariantMap>
#include <utility>

#include "app/linux/AppId.h"

namespace kestro::app {

namespace {
// A call slower than this finishes as an error. GetCapabilities then yields no capabilities, and
// Notify fails the notice with its message, since a timeout is not among the types meansNoServer
// lists.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Errors that mean nobody serves notifications on this bus.
bool meansNoServer(const QDBusError& error) {
  // These four types send a notice to the fallback and make requestAuthorization answer not
  // granted with no message; any other error is passed on as text.
  switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
    case QDBusError::NoNetwork: return true;
    default: return false;
  }
}

// Runs `answered` with the finished call's watcher, then lets the watcher go.
template <typename F>
void whenFinished(const QDBusPendingCall& call, QObject* context, F answered) {
  // The watcher is a child of context, so if context is destroyed first, the watcher and its
  // connection go with it and answered never runs.
  auto* watcher = new QDBusPendingCallWatcher(call, context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [watcher, answered = std::move(answered)]() mutable {
                     // deleteLater rather than delete, because the watcher is still emitting
                     // finished; it stays valid for answered(*watcher) until control returns to
                     // the event loop.
                     watcher->deleteLater();
                     answered(*watcher);
                   });
}
}  // namespace

QString noticeBody(const NoticeRequest& request, bool markup) {
  QString body = QString::fromStdString(request.body);
  // Example: subtitle "Office" and body "Moved" give "Office\nMoved". Escaping comes after the
  // join, so "A & B" is sent as "A &amp; B" to a markup server.
  if (request.subtitle) body = QString::fromStdString(*request.subtitle) + "\n" + body;
  return markup ? body.toHtmlEscaped() : body;
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  // Without a connection no ActionInvoked arrives, so clicks can then only come through
  // fallbackClicked.
  if (bus_.isConnected()) {
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
                 SLOT(onActionInvoked(uint, QString)));
  }
}

FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::serverInformation(
    std::function<void(std::optional<QDBusError> error)> answered) {
  if (!bus_.isConnected()) {
    // The answer is queued even here, so answered always runs after serverInformation has
    // returned, just as it does with a bus.
    QMetaObject::invokeMethod(
        this,
        [answered = std::move(answered)] {
          answered(QDBusError(QDBusError::Disconnected, "No session bus"));
        },
        Qt::QueuedConnection);
    return;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetServerInformation");
  whenFinished(bus_.asyncCall(call, kCallTimeoutMs), this,
               [answered = std::move(answered)](QDBusPendingCallWatcher& reply) {
                 if (reply.isError()) {
                   answered(reply.error());
                 } else {
                   answered(std::nullopt);
                 }
               });
}

void FreedesktopNotifications::requestAuthorization(
    std::function<void(bool granted, std::optional<std::string> error)> completed) {
  // Only whether GetServerInformation succeeds matters; the reply's contents are never read.
  serverInformation([completed = std::move(completed)](std::optional<QDBusError> error) {
    if (!completed) return;
    if (!error) {
      completed(true, std::nullopt);
    } else if (meansNoServer(*error)) {
      completed(false, std::nullopt);
    } else {
      completed(false, error->message().toStdString());
    }
  });
}

void FreedesktopNotifications::getAuthorizationStatus(
    std::function<void(NotificationAuthorization status)> completed) {
  serverInformation([completed = std::move(completed)](std::optional<QDBusError> error) {
    if (completed) {
      // Any error, a timeout included, counts as denied here.
      completed(error ? NotificationAuthorization::denied : NotificationAuthorization::authorized);
    }
  });
}

void FreedesktopNotifications::add(
    const NoticeRequest& request, std::function<void(std::optional<std::string> error)> completed) {
  // Copied because the timer's lambda captures it by value and must outlive request.
  const std::string identifier = request.identifier;
  // A notice of the same identifier not yet sent is replaced, as a pending request with the same
  // identifier is.
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->request.identifier == identifier) {
      dropped(*it);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  // operator[] makes an entry with a null timer for a new identifier. A timer already there means
  // an earlier notice of this identifier is still in its delay: that notice is dropped and the
  // same timer restarted.
  auto& [pending, timer] = waiting_[identifier];
  if (timer) {
    dropped(pending);
  } else {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    // Never earlier than asked: a coarse timer may fire 5 % early.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, identifier] { due(identifier); });
  }
  pending = Pending{request, std::move(completed)};
  // A negative delay counts as zero. start() restarts a running timer from now, so a notice at t=0
  // and another at t=600 ms, both with 1000 ms delay, show once, at t=1600.
  timer->start(std::max<std::chrono::milliseconds>(request.delay, std::chrono::milliseconds(0)));
}

void FreedesktopNotifications::dropped(Pending& pending) {
  // completed is moved out and run later from the event loop with no error, so the caller's
  // callback never runs inside add() or withdraw().
  if (!pending.completed) return;
  QMetaObject::invokeMethod(
      this, [completed = std::move(pending.completed)] { completed(std::nullopt); },
      Qt::QueuedConnection);
}

void FreedesktopNotifications::withdraw(const std::string& identifier) {
  if (auto it = waiting_.find(identifier); it != waiting_.end()) {
    dropped(it->second.first);
    // Stopped before deleteLater so it cannot fire due() again; due() also returns when the
    // identifier is no longer waiting.
    it->second.second->stop();
    it->second.second->deleteLater();
    waiting_.erase(it);
  }
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->request.identifier == identifier) {
      dropped(*it);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  // A notice already sent cannot be recalled; this flag has the Notify answer close it once its id
  // is known.
  if (inFlight_ && inFlightIdentifier_ == identifier) inFlightWithdrawn_ = true;
  if (auto it = shown_.find(identifier); it != shown_.end()) unclick(it->second);
  // lastClickable_ gates fallbackClicked, so a withdrawn balloon no longer reports clicks.
  if (lastIdentifier_ == identifier) lastClickable_ = false;
}

void FreedesktopNotifications::unclick(Shown& shown) {
  // Only a clickable notice is closed; a plain one is left on screen.
  if (!shown.clickable) return;
  shown.clickable = false;
  // The id stays the identifier's, so that its next notice replaces this one as before.
  if (!bus_.isConnected()) return;
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
  call << shown.id;
  bus_.asyncCall(call, kCallTimeoutMs);
}

void FreedesktopNotifications::due(const std::string& identifier) {
  auto it = waiting_.find(identifier);
  if (it == waiting_.end()) return;
  due_.push_back(std::move(it->second.first));
  it->second.second->deleteLater();  // it is still delivering its timeout
  waiting_.erase(it);
  post();
}

uint FreedesktopNotifications::idOf(const std::string& identifier) const {
  auto it = shown_.find(identifier);
  return it == shown_.end() ? 0 : it->second.id;
}

void FreedesktopNotifications::post() {
  // A notice that becomes due while another is in flight waits; sent() calls post() again.
  if (inFlight_ || due_.empty()) return;
  Pending pending = std::move(due_.front());
  due_.pop_front();
  inFlight_ = true;
  inFlightIdentifier_ = pending.request.identifier;
  // Reset for each send, so a withdrawal only marks the notice that was in flight at that moment.
  inFlightWithdrawn_ = false;
  if (!bus_.isConnected()) {
    // send() finds the bus still disconnected and goes straight to the fallback.
    send(std::move(pending), false, false);
    return;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  whenFinished(bus_.asyncCall(call, kCallTimeoutMs), this,
               [this, pending = std::move(pending)](QDBusPendingCallWatcher& watcher) mutable {
                 QDBusPendingReply<QStringList> reply = watcher;
                 // Without an answer Notify fails the same way and the fallback takes over.
                 const QStringList capabilities = reply.isError() ? QStringList() : reply.value();
                 // Without body-markup the body goes unescaped, as plain text.
                 send(std::move(pending), capabilities.contains("body-markup"),
                      capabilities.contains("sound"));
               });
}

void FreedesktopNotifications::send(Pending pending, bool markup, bool sound) {
  const NoticeRequest& request = pending.request;
  if (!bus_.isConnected()) {
    showFallback(std::move(pending), "No session bus for notifications");
    return;
  }
  QStringList actions;
  // "default" is the action the server reports for a click on the notice itself, which
  // onActionInvoked listens for.
  if (request.clickable)
    actions << "default"
            << "Open";
  QVariantMap hints{{"desktop-entry", QString(kAppId)}};
  // The desktop's default sound for a new message.
  if (sound) hints.insert("sound-name", QString(kSoundName));
  if (!request.imagePath.empty()) {
    hints.insert("image-path", QUrl::fromLocalFile(QString::fromStdString(request.imagePath))
                                   .toString(QUrl::FullyEncoded));
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // Arguments in the order Notify takes them. A replaces_id of 0 asks for a new notice, and an
  // expire timeout of -1 leaves the duration to the server.
  call << QString("Kestro") << idOf(request.identifier) << QString(kAppIconName)
       << QString::fromStdString(request.title) << noticeBody(request, markup) << actions << hints
       << qint32(-1);
  whenFinished(bus_.asyncCall(call, kCallTimeoutMs), this,
               [this, pending = std::move(pending)](QDBusPendingCallWatcher& watcher) mutable {
                 QDBusPendingReply<uint> reply = watcher;
                 if (!reply.isError()) {
                   lastId_ = reply.value();
                   lastClickable_ = pending.request.clickable;
                   lastIdentifier_ = pending.request.identifier;
                   Shown& shown = shown_[pending.request.identifier];
                   shown = Shown{lastId_, lastClickable_};
                   // exchange reads and clears the flag in one step: a withdraw during the call
                   // closes the notice now that its id is known.
                   if (std::exchange(inFlightWithdrawn_, false)) {
                     unclick(shown);
                     lastClickable_ = false;
                   }
                   sent(pending, std::nullopt);
                 } else if (meansNoServer(reply.error())) {
                   showFallback(std::move(pending), reply.error().message());
                 } else {
                   sent(pending, reply.error().message().toStdString());
                 }
               });
}

void FreedesktopNotifications::showFallback(Pending pending, const QString& why) {
  // A server that comes back later starts new notices.
  shown_.clear();
  // lastId_ of 0 is what fallbackClicked checks, so balloon clicks count only while the last
  // notice went to the fallback.
  lastId_ = 0;
  if (!fallback_) {
    sent(pending, why.toStdString());
    return;
  }
  if (!fallback_(QString::fromStdString(pending.request.title),
                 noticeBody(pending.request, false))) {
    sent(pending, why.toStdString() + "; no status area to show it either");
    return;
  }
  lastClickable_ = pending.request.clickable && !std::exchange(inFlightWithdrawn_, false);
  lastIdentifier_ = pending.request.identifier;
  sent(pending, std::nullopt);
}

void FreedesktopNotifications::sent(const Pending& pending, std::optional<std::string> error) {
  // Cleared before post() so that the next due notice can be sent.
  inFlight_ = false;
  if (pending.completed) pending.completed(std::move(error));
  post();
}

void FreedesktopNotifications::fallbackClicked() {
  if (lastId_ == 0 && lastClickable_ && clicked) clicked();
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
  if (id == 0 || actionKey != "default") return;
  // ActionInvoked is matched against shown_, so an id this object never received is ignored.
  for (const auto& [identifier, shown] : shown_) {
    if (shown.id != id) continue;
    if (shown.clickable && clicked) clicked();
    return;
  }
}

}  // namespace kestro::app
