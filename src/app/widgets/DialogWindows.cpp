#include "app/widgets/DialogWindows.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AboutView.h"
#include "app/QuitView.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/SnoozeView.h"
#include "app/VerificationView.h"
#include "app/widgets/DialogWidgets.h"

namespace kestro::app {

DialogWindow::DialogWindow(const QString& title)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint) {
  setWindowTitle(title);
  setModal(false);
  // The default margin around the fixed content area, and a window of exactly that size.
  auto* frame = new QVBoxLayout(this);
  frame->setSizeConstraint(QLayout::SetFixedSize);
}

void DialogWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    delete content_;
  }
  content_ = content;
  layout()->addWidget(content_);
}

void DialogWindow::present() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  adjustSize();
  if (screen) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

void DialogWindow::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  if (event->spontaneous()) return;
  // A closed dialog gives back its native window and the buffer behind it, which a run would
  // otherwise hold for good; the widgets stay, and showing again makes a new one.
  QTimer::singleShot(0, this, [this] {
    if (!isVisible()) destroy();
  });
}

DialogWindows::DialogWindows(DialogContext context, QObject* parent)
    : DialogModels(std::move(context), parent) {}

DialogWindows::~DialogWindows() {
  // The contents refer to the models, which the base deletes after this.
  for (auto& window : windows_) delete window.data();
}

QString DialogWindows::title(DialogKind kind) {
  switch (kind) {
    case DialogKind::registration:
    case DialogKind::verification: return "Device Registration";
    case DialogKind::snooze: return "Snooze";
    case DialogKind::settings: return "Settings";
    case DialogKind::about: return "About";
    case DialogKind::quit: return "Warning!";
  }
  return {};
}

void DialogWindows::present(DialogKind kind, DialogModel& model, bool created) {
  QPointer<DialogWindow>& window = windows_[std::size_t(kind)];
  if (!window) window = new DialogWindow(title(kind));
  if (created) {
    QWidget* content = nullptr;
    switch (kind) {
      case DialogKind::registration:
        content = new RegistrationDialog(static_cast<RegistrationView&>(model));
        break;
      case DialogKind::verification:
        content = new VerificationDialog(static_cast<VerificationView&>(model));
        break;
      case DialogKind::snooze: content = new SnoozeDialog(static_cast<SnoozeView&>(model)); break;
      case DialogKind::settings:
        content = new SettingsDialog(static_cast<SettingsView&>(model));
        break;
      case DialogKind::about: content = new AboutDialog(static_cast<AboutView&>(model)); break;
      case DialogKind::quit: content = new QuitDialog(static_cast<QuitView&>(model)); break;
    }
    window->setContent(content);
    // Each dialog closes its own window, whichever window has the focus at that moment.
    connect(&model, &DialogModel::closeRequested, window, &QWidget::close);
  }
  window->present();
}

}  // namespace kestro::app
