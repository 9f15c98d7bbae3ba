#pragma once

#include <QDateTime>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <iostream>

#include "app/Platform.h"

class QLabel;
class QPushButton;

namespace kestro::app {

// A small test view: a status text and three buttons that try out a status update, the default
// browser and a sample notice. Nothing in the menu leads to it; its messages go to standard
// output, never to the log, and it sends nothing to the server.
class ContentView : public QWidget {
  Q_OBJECT
public:
  static constexpr const char* searchEngineName = "DuckDuckGo";
  static constexpr const char* searchEngineUrl = "https://duckduckgo.com";

  explicit ContentView(NotificationCenter* notifications, std::ostream& out = std::cout,
                       std::function<bool(const QUrl&)> openUrl = {}, QWidget* parent = nullptr);

  const QString& status() const { return status_; }
  QString statusText() const;  // "Api Status: ...\nBuild: ..."

  void makeApiCall();
  void openSearchEngine();
  void sampleNotification();

  // The sample notice for a press at `now`: shown at the next full second, with a new
  // identifier each time so that earlier ones stay in the list.
  static NoticeRequest sampleRequest(const QDateTime& now, const QString& imagePath);
  // The "kestro" picture as a file the notification server can read; empty when it cannot be
  // made.
  static QString kestroImageFile();

  QLabel* statusLabel;
  QPushButton* apiButton;
  QPushButton* browserButton;
  QPushButton* notificationButton;

private:
  void refresh();

  NotificationCenter* notifications_;
  std::ostream& out_;
  std::function<bool(const QUrl&)> openUrl_;
  QString status_ = "Empty";
};

// Opens the test view in a window of its own, kept for the run (for a command-line option).
void showContentView(NotificationCenter* notifications);

}  // namespace kestro::app
