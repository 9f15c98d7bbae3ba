#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "app/Platform.h"

namespace kestro::app {

// Notices through the desktop's notification server (org.freedesktop.Notifications) on the
// given bus. A notice's identifier is realised with replaces_id: each notice replaces the one the
// server showed under the same identifier, and notices of other identifiers stay. The delay runs
// on a single-shot timer per identifier that a newer notice of that identifier restarts, so of
// two such notices within it only the second is shown. Notices ask for the desktop's default
// sound unless the server says it plays none. Without a server the notice goes to the fallback
// (the tray's balloon); when there is none, or it has nowhere to show the notice, the notice
// fails. Main thread only.
class FreedesktopNotifications final : public QObject, public NotificationCenter {
  Q_OBJECT
public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  explicit FreedesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
  ~FreedesktopNotifications() override;

  static constexpr const char* kSoundName = "message-new-instant";

  // Shows title and message when no notification server answers; false when it could not.
  using Fallback = std::function<bool(const QString& title, const QString& message)>;
  void setFallback(Fallback fallback) { fallback_ = std::move(fallback); }

  // Authorized when a server answers GetServerInformation, denied when none does.
  void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> completed) override;
  void getAuthorizationStatus(
      std::function<void(NotificationAuthorization status)> completed) override;
  void add(const NoticeRequest& request,
           std::function<void(std::optional<std::string> error)> completed) override;
  // A clickable notice shown is closed at the server (CloseNotification); one on its way there
  // is closed as soon as it has its id.
  void withdraw(const std::string& identifier) override;

  // The fallback's message was clicked.
  void fallbackClicked();

  // The server's id of the notice shown last; 0 before the first.
  uint lastId() const { return lastId_; }
  // The server's id of the notice shown under `identifier`; 0 when there is none.
  uint idOf(const std::string& identifier) const;

private slots:
  void onActionInvoked(uint id, const QString& actionKey);

private:
  struct Pending {
    NoticeRequest request;
    std::function<void(std::optional<std::string>)> completed;
  };
  struct Shown {
    uint id = 0;
    bool clickable = false;
  };
  // The notice of `identifier` is due.
  void due(const std::string& identifier);
  // The shown notice `shown` of a withdrawn identifier: no click of it counts any more.
  void unclick(Shown& shown);
  // A notice that will not be shown, replaced or withdrawn: its caller hears that it is done.
  void dropped(Pending& pending);
  void post();
  void send(Pending pending, bool markup, bool sound);
  void showFallback(Pending pending, const QString& why);
  // The notice in flight got its answer.
  void sent(const Pending& pending, std::optional<std::string> error);
  void serverInformation(std::function<void(std::optional<QDBusError> error)> answered);

  QDBusConnection bus_;
  // Notices in their delay, by identifier, each with its own timer (a child of this).
  std::map<std::string, std::pair<Pending, QTimer*>> waiting_;
  // Notices due, oldest first.
  std::deque<Pending> due_;
  // A notice on its way to the server; the next waits for its id so that it can replace it.
  bool inFlight_ = false;
  std::string inFlightIdentifier_;
  bool inFlightWithdrawn_ = false;  // withdrawn before the server gave its id
  // The server's notices by identifier.
  std::map<std::string, Shown> shown_;
  uint lastId_ = 0;
  bool lastClickable_ = false;
  std::string lastIdentifier_;  // the identifier of the notice shown last
  Fallback fallback_;
};

// The body as the server shows it: the subtitle, when given, as its first line; escaped when the
// server reads markup in bodies.
QString noticeBody(const NoticeRequest& request, bool markup);

}  // namespace kestro::app
