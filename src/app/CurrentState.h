#pragma once

#include <QObject>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kestro::app {

// The status menu as the user sees it: a fixed set of items, which of them stand in the menu and
// which are visible, and two flags. The tray widgets only bind to it; nothing here needs a
// display. One instance, on the main thread.
class CurrentState : public QObject {
  Q_OBJECT
public:
  enum class Item { open, registerDevice, snooze, settings, about, update, quit };
  static constexpr std::size_t kItemCount = 7;

  static CurrentState& shared();
  CurrentState();

  // Nothing reads it; kept as the menu's last requested layout number.
  std::int64_t state = 1;
  // Whether a click on the current notice opens the update address (set by every notice).
  bool updateAction = false;
  // Whether the settings dialog offers the LLDP waiting time.
  bool showLldp = true;

  static const char* title(Item item);  // "Open", "Register", ..., "Download Update", "Quit"

  // The menu's entries in order; an empty entry is a separator.
  const std::vector<std::optional<Item>>& menu() const { return menu_; }
  void addToMenu(std::optional<Item> entry);
  bool isVisible(Item item) const { return visible_[static_cast<std::size_t>(item)]; }
  void setVisible(Item item, bool visible);
  // The items that stand in the menu and are visible, in menu order.
  std::vector<Item> visibleItems() const;

signals:
  // Emitted after every change of the entries or their visibility.
  void menuChanged();

private:
  std::vector<std::optional<Item>> menu_;
  std::array<bool, kItemCount> visible_{true, true, true, true, true, true, true};
};

}  // namespace kestro::app
