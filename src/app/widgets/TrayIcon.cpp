/*
 * Decides when to create the system tray icon and keeps its context menu in step with the menu
 * model. The constructor builds the menu first. With a connected bus, it then watches for the
 * watcher service and asks whether the service already has an owner. Both paths lead to decide()
 * or createIcon(), and createIcon() makes the icon at most once. decide() falls back to an X11
 * tray selection check; where neither exists, reveal() shows the lazily made menu window instead.
 */
#include "app/widgets/TrayIcon.h"

#include <xcb/xcb.h>

#include <QCursor>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/widgets/MenuWindow.h"
#include "logging/KestroLogger.h"

namespace kestro::app {

namespace {
// Whether an XEmbed system tray owns its selection on the X display (never on other platforms).
bool xembedTrayExists() {
  // Only an X11 application yields a connection; on any other platform the answer is false.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  // Interned with only_if_exists set, the atom comes back as XCB_ATOM_NONE when no client ever
  // interned the name, which is checked below.
  static const char kSelection[] = "_NET_SYSTEM_TRAY_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof kSelection - 1, kSelection), nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr);
  // A failed request gives a null reply and counts as unowned, like an owner of XCB_NONE.
  const bool owned = owner && owner->owner != XCB_NONE;
  std::free(owner);
  return owned;
}
}  // namespace

TrayIcon::TrayIcon(CurrentState& state, Triggered triggered, QDBusConnection bus, QObject* parent)
    : QObject(parent), state_(state), triggered_(std::move(triggered)), bus_(std::move(bus)) {
  // The menu exists before any icon, so createIcon() attaches a populated menu.
  connect(&state_, &CurrentState::menuChanged, this, &TrayIcon::syncMenu);
  syncMenu();
  if (!bus_.isConnected()) {
    decide(false);
    return;
  }
  // Watch first, then ask: a watcher that registers in between is seen either way.
  watcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                     QDBusServiceWatcher::WatchForRegistration, this);
  connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { createIcon(); });
  auto* reply = new QDBusPendingCallWatcher(
      bus_.interface()->asyncCall("NameHasOwner", QString(kWatcherService)), this);
  connect(reply, &QDBusPendingCallWatcher::finished, this, [this, reply] {
    reply->deleteLater();
    QDBusPendingReply<bool> answer = *reply;
    // An error reply counts as no watcher, so decide() still tries the XEmbed check.
    decide(!answer.isError() && answer.value());
  });
}

TrayIcon::~TrayIcon() = default;

TrayIcon::Triggered TrayIcon::delegateActions(AppDelegate& delegate) {
  return [&delegate](CurrentState::Item item) {
    using Item = CurrentState::Item;
    switch (item) {
      case Item::open: delegate.didClickOpen(); break;
      case Item::registerDevice: delegate.didClickRegister(); break;
      case Item::snooze: delegate.didClickSnooze(); break;
      case Item::settings: delegate.didClickSettings(); break;
      case Item::about: delegate.didClickAbout(); break;
      case Item::update: delegate.didClickDownload(); break;
      case Item::quit: delegate.didClickQuit(); break;
    }
  };
}

QAction* TrayIcon::action(CurrentState::Item item) const {
  const auto& entries = state_.menu();
  // actions_ is parallel to the model, so an item's index in the model is its action's index;
  // bounding by both sizes keeps the lookup inside actions_.
  for (std::size_t i = 0; i < entries.size() && i < actions_.size(); ++i) {
    if (entries[i] == item) return actions_[i];
  }
  return nullptr;
}

MenuWindow& TrayIcon::menuWindow() {
  // Made on first use with the same state and actions, so its buttons act as the menu items would.
  if (!menuWindow_) menuWindow_ = std::make_unique<MenuWindow>(state_, triggered_);
  return *menuWindow_;
}

void TrayIcon::syncMenu() {
  const auto& entries = state_.menu();
  // A shorter model is rebuilt from scratch; otherwise existing actions stay and only the new tail
  // is appended. Example: 5 actions and 7 entries append entries 5 and 6; 4 entries clear and
  // rebuild all 4.
  if (entries.size() < actions_.size()) {
    menu_.clear();
    actions_.clear();
  }
  for (std::size_t i = actions_.size(); i < entries.size(); ++i) {
    if (!entries[i]) {
      actions_.push_back(menu_.addSeparator());
      continue;
    }
    const CurrentState::Item item = *entries[i];
    QAction* action = menu_.addAction(CurrentState::title(item));
    connect(action, &QAction::triggered, this, [this, item] {
      if (triggered_) triggered_(item);
    });
    actions_.push_back(action);
  }
  // Separators are skipped; each item action takes its visibility from the model on every sync.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) continue;
    const bool visible = state_.isVisible(*entries[i]);
    actions_[i]->setVisible(visible);
    actions_[i]->setEnabled(visible);
  }
}

void TrayIcon::decide(bool watcherPresent) {
  // A late NameHasOwner answer after the watcher signal already made the icon changes nothing.
  if (icon_) return;
  if (watcherPresent || xembedTrayExists()) {
    createIcon();
    return;
  }
  if (!loggedMissing_) {
    loggedMissing_ = true;
    KLOG_INFO("TrayIcon()",
              "No status area on this desktop; the icon appears when a tray host registers");
  }
}

void TrayIcon::createIcon() {
  if (icon_) return;
  icon_ = new QSystemTrayIcon(QIcon(":/kestro/kestro-tray.svg"), this);
  icon_->setToolTip("Kestro");
  icon_->setContextMenu(&menu_);
  connect(icon_, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
  // A plain click shows the menu too, as a status item does.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Trigger is the plain click; other activations keep the host's own handling.
    if (why == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  icon_->show();
  emit statusAreaAppeared();
}

bool TrayIcon::showMessage(const QString& title, const QString& message) {
  // False tells the caller nothing was shown.
  if (!icon_) return false;
  icon_->showMessage(title, message, icon_->icon());
  return true;
}

void TrayIcon::reveal() {
  // With an icon, the tray's own menu serves, so no window opens.
  if (!icon_) menuWindow().present();
}

}  // namespace kestro::app
