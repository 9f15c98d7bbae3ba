#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "app/Platform.h"

namespace kestro::app {

// Notices through the desktop's notification server (org.freedesktop.Notifications) on the
// given bus. The one identifier of the client's notices is realised with replaces_id: every
// notice replaces the one the server showed before. The delay runs on a single-shot timer that a
// newer notice restarts, so of two notices within it only the second is shown. Without a server
// the notice goes to the fallback (the tray's balloon), when one is set. Main thread only.
class FreedesktopNotifications final : public QObject, public NotificationCenter {
  Q_OBJECT
public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  explicit FreedesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
  ~FreedesktopNotifications() override;

  // Shows title and message when no notification server answers.
  using Fallback = std::function<void(const QString& title, const QString& message)>;
  void setFallback(Fallback fallback) { fallback_ = std::move(fallback); }

  // Authorized when a server answers GetServerInformation, denied when none does.
  void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> completed) override;
  void getAuthorizationStatus(
      std::function<void(NotificationAuthorization status)> completed) override;
  void add(const NoticeRequest& request,
           std::function<void(std::optional<std::string> error)> completed) override;

  // The fallback's message was clicked.
  void fallbackClicked();

  // The server's id of the notice shown last; 0 before the first.
  uint lastId() const { return lastId_; }

private slots:
  void onActionInvoked(uint id, const QString& actionKey);

private:
  struct Pending {
    NoticeRequest request;
    std::function<void(std::optional<std::string>)> completed;
  };
  void post();
  void send(Pending pending, bool markup);
  void showFallback(Pending pending, const QString& why);
  // The notice in flight got its answer.
  void sent(const Pending& pending, std::optional<std::string> error);
  void serverInformation(std::function<void(std::optional<QDBusError> error)> answered);

  QDBusConnection bus_;
  QTimer delay_;
  std::optional<Pending> pending_;
  // A notice on its way to the server; the next waits for its id so that it can replace it.
  bool inFlight_ = false;
  bool postWhenDone_ = false;
  uint lastId_ = 0;
  bool lastClickable_ = false;
  Fallback fallback_;
};

// The body as the server shows it: the subtitle, when given, as its first line; escaped when the
// server reads markup in bodies.
QString noticeBody(const NoticeRequest& request, bool markup);

}  // namespace kestro::app
