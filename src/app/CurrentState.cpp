/*
 * Holds the status menu: its entries in order, separators included, and one visibility flag per
 * item, behind one process-wide instance. Each change to either emits menuChanged. visibleItems()
 * joins the two, dropping separators and hidden items.
 */
#include "app/CurrentState.h"

namespace kestro::app {

CurrentState& CurrentState::shared() {
  // Allocated once and never deleted, so it stays reachable while the program exits.
  static CurrentState* instance = new CurrentState();
  return *instance;
}

CurrentState::CurrentState() = default;

const char* CurrentState::title(Item item) {
  switch (item) {
    case Item::open: return "Open";
    case Item::registerDevice: return "Register";
    case Item::snooze: return "Snooze";
    case Item::settings: return "Settings";
    case Item::about: return "About";
    case Item::update: return "Download Update";
    case Item::quit: return "Quit";
  }
  // Reached only for a value outside the enum.
  return "";
}

void CurrentState::addToMenu(std::optional<Item> entry) {
  menu_.push_back(entry);
  emit menuChanged();
}

void CurrentState::setVisible(Item item, bool visible) {
  auto& slot = visible_[static_cast<std::size_t>(item)];
  // Setting the visibility an item already has emits nothing.
  if (slot == visible) return;
  slot = visible;
  emit menuChanged();
}

std::vector<CurrentState::Item> CurrentState::visibleItems() const {
  std::vector<Item> items;
  for (const auto& entry : menu_) {
    if (entry && isVisible(*entry)) items.push_back(*entry);
  }
  return items;
}

}  // namespace kestro::app
