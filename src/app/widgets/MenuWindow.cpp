#include "app/widgets/MenuWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/widgets/DialogWidgets.h"

namespace kestro::app {

MenuWindow::MenuWindow(CurrentState& state, Triggered triggered, QWidget* parent)
    : QWidget(parent, Qt::Window), state_(state), triggered_(std::move(triggered)) {
  setWindowTitle("Kestro");
  setWindowIcon(QIcon(":/kestro/kestro.svg"));
  layout_ = new QVBoxLayout(this);
  auto* note = plainLabel("Kestro is running. This desktop shows no status icons.", this);
  note->setWordWrap(true);
  layout_->addWidget(note);
  connect(&state_, &CurrentState::menuChanged, this, &MenuWindow::rebuild);
  rebuild();
}

MenuWindow::~MenuWindow() = default;

void MenuWindow::present() {
  show();
  raise();
  activateWindow();
}

void MenuWindow::rebuild() {
  for (QPushButton* button : buttons_) {
    layout_->removeWidget(button);
    button->hide();
    button->deleteLater();
  }
  buttons_.clear();
  for (CurrentState::Item item : state_.visibleItems()) {
    auto* button = new QPushButton(CurrentState::title(item), this);
    button->setObjectName(CurrentState::title(item));
    connect(button, &QPushButton::clicked, this, [this, item] {
      hide();
      if (triggered_) triggered_(item);
    });
    layout_->addWidget(button);
    // A child added to a shown window stays hidden until the event loop shows it, and the layout
    // leaves hidden widgets out: shown now, it counts in the size below.
    button->show();
    buttons_.push_back(button);
  }
  // The window fits the items it holds now, with the note's every line.
  adjustSize();
}

}  // namespace kestro::app
