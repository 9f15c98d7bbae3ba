#include "app/linux/FreedesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QUrl>
#include <QVariantMap>

#include "app/linux/AppId.h"

namespace kestro::app {

namespace {
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Errors that mean nobody serves notifications on this bus.
bool meansNoServer(const QDBusError& error) {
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
  auto* watcher = new QDBusPendingCallWatcher(call, context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [watcher, answered = std::move(answered)]() mutable {
                     watcher->deleteLater();
                     answered(*watcher);
                   });
}
}  // namespace

QString noticeBody(const NoticeRequest& request, bool markup) {
  QString body = QString::fromStdString(request.body);
  if (request.subtitle) body = QString::fromStdString(*request.subtitle) + "\n" + body;
  return markup ? body.toHtmlEscaped() : body;
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  delay_.setSingleShot(true);
  // Never earlier than asked: a coarse timer may fire 5 % early.
  delay_.setTimerType(Qt::PreciseTimer);
  connect(&delay_, &QTimer::timeout, this, &FreedesktopNotifications::post);
  if (bus_.isConnected()) {
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
                 SLOT(onActionInvoked(uint, QString)));
  }
}

FreedesktopNotifications::~FreedesktopNotifications() = default;

void FreedesktopNotifications::serverInformation(
    std::function<void(std::optional<QDBusError> error)> answered) {
  if (!bus_.isConnected()) {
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
      completed(error ? NotificationAuthorization::denied : NotificationAuthorization::authorized);
    }
  });
}

void FreedesktopNotifications::add(
    const NoticeRequest& request, std::function<void(std::optional<std::string> error)> completed) {
  // The notice still waiting is replaced, as a pending request with the same identifier is.
  if (pending_ && pending_->completed) {
    QMetaObject::invokeMethod(
        this, [completed = std::move(pending_->completed)] { completed(std::nullopt); },
        Qt::QueuedConnection);
  }
  pending_ = Pending{request, std::move(completed)};
  delay_.start(std::max<std::chrono::milliseconds>(request.delay, std::chrono::milliseconds(0)));
}

void FreedesktopNotifications::post() {
  if (!pending_) return;
  if (inFlight_) {
    postWhenDone_ = true;
    return;
  }
  Pending pending = std::move(*pending_);
  pending_.reset();
  inFlight_ = true;
  if (!bus_.isConnected()) {
    send(std::move(pending), false);
    return;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  whenFinished(bus_.asyncCall(call, kCallTimeoutMs), this,
               [this, pending = std::move(pending)](QDBusPendingCallWatcher& watcher) mutable {
                 QDBusPendingReply<QStringList> reply = watcher;
                 // Without an answer Notify fails the same way and the fallback takes over.
                 const bool markup = !reply.isError() && reply.value().contains("body-markup");
                 send(std::move(pending), markup);
               });
}

void FreedesktopNotifications::send(Pending pending, bool markup) {
  const NoticeRequest& request = pending.request;
  if (!bus_.isConnected()) {
    showFallback(std::move(pending), "No session bus for notifications");
    return;
  }
  QStringList actions;
  if (request.clickable)
    actions << "default"
            << "Open";
  QVariantMap hints{{"desktop-entry", QString(kAppId)}};
  if (!request.imagePath.empty()) {
    hints.insert("image-path", QUrl::fromLocalFile(QString::fromStdString(request.imagePath))
                                   .toString(QUrl::FullyEncoded));
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  call << QString("Kestro") << lastId_ << QString(kAppIconName)
       << QString::fromStdString(request.title) << noticeBody(request, markup) << actions << hints
       << qint32(-1);
  whenFinished(bus_.asyncCall(call, kCallTimeoutMs), this,
               [this, pending = std::move(pending)](QDBusPendingCallWatcher& watcher) mutable {
                 QDBusPendingReply<uint> reply = watcher;
                 if (!reply.isError()) {
                   lastId_ = reply.value();
                   lastClickable_ = pending.request.clickable;
                   sent(pending, std::nullopt);
                 } else if (meansNoServer(reply.error())) {
                   showFallback(std::move(pending), reply.error().message());
                 } else {
                   sent(pending, reply.error().message().toStdString());
                 }
               });
}

void FreedesktopNotifications::showFallback(Pending pending, const QString& why) {
  // A server that comes back later starts a new notice.
  lastId_ = 0;
  if (!fallback_) {
    sent(pending, why.toStdString());
    return;
  }
  lastClickable_ = pending.request.clickable;
  fallback_(QString::fromStdString(pending.request.title), noticeBody(pending.request, false));
  sent(pending, std::nullopt);
}

void FreedesktopNotifications::sent(const Pending& pending, std::optional<std::string> error) {
  inFlight_ = false;
  if (pending.completed) pending.completed(std::move(error));
  if (postWhenDone_) {
    postWhenDone_ = false;
    post();
  }
}

void FreedesktopNotifications::fallbackClicked() {
  if (lastId_ == 0 && lastClickable_ && clicked) clicked();
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
  if (id == 0 || id != lastId_ || !lastClickable_ || actionKey != "default") return;
  if (clicked) clicked();
}

}  // namespace kestro::app
