#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "app/CurrentState.h"

class QPushButton;
class QVBoxLayout;

namespace kestro::app {

// The small window that stands in for the status menu where no status area exists: one button
// per visible menu item, in menu order, so that Settings, About and Quit stay reachable. A
// click acts as the menu item would and closes the window, as a menu closes.
class MenuWindow final : public QWidget {
  Q_OBJECT
public:
  using Triggered = std::function<void(CurrentState::Item)>;

  MenuWindow(CurrentState& state, Triggered triggered, QWidget* parent = nullptr);
  ~MenuWindow() override;

  // Shows the window above the others.
  void present();
  // The buttons as they stand, in order.
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

private:
  void rebuild();

  CurrentState& state_;
  Triggered triggered_;
  QVBoxLayout* layout_;
  std::vector<QPushButton*> buttons_;
};

}  // namespace kestro::app
