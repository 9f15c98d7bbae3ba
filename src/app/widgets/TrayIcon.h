#pragma once

#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "app/CurrentState.h"

class QAction;
class QDBusServiceWatcher;
class QSystemTrayIcon;

namespace kestro::app {

class AppDelegate;
class MenuWindow;

// The status item and its menu, bound to the menu model: one action per item in menu order, a
// separator for an empty entry, shown and hidden as the model says (a hidden action is also
// disabled, since a tray host can still trigger it). The icon is created only once a status area
// is there: a StatusNotifierWatcher on the session bus, or an XEmbed tray. Qt settles on a tray
// kind at its first tray icon and never asks again, so an icon made before the panel's watcher
// would never show. Where no status area exists the menu window stands in. Main thread only.
class TrayIcon final : public QObject {
  Q_OBJECT
public:
  static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
  using Triggered = std::function<void(CurrentState::Item)>;

  TrayIcon(CurrentState& state, Triggered triggered, QDBusConnection bus,
           QObject* parent = nullptr);
  ~TrayIcon() override;

  // The menu actions of the application delegate, item by item.
  static Triggered delegateActions(AppDelegate& delegate);

  QMenu& menu() { return menu_; }
  // The item's action, or null while the item is not in the menu.
  QAction* action(CurrentState::Item item) const;
  // Whether the icon exists (a status area was found).
  bool statusAreaExists() const { return icon_ != nullptr; }
  QSystemTrayIcon* icon() const { return icon_; }
  MenuWindow& menuWindow();

  // A balloon message through the status area; false when there is none to show it.
  bool showMessage(const QString& title, const QString& message);
  // Another launch asked for the client: without a status area the menu window shows.
  void reveal();

signals:
  void statusAreaAppeared();
  // The balloon of showMessage() was clicked.
  void messageClicked();

private:
  void syncMenu();
  void createIcon();
  void decide(bool watcherPresent);

  CurrentState& state_;
  Triggered triggered_;
  QDBusConnection bus_;
  QMenu menu_;
  std::vector<QAction*> actions_;  // parallel to state_.menu()
  QDBusServiceWatcher* watcher_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<MenuWindow> menuWindow_;
  bool loggedMissing_ = false;
};

}  // namespace kestro::app
