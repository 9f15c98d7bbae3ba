#pragma once

#include <QDialog>
#include <QPointer>
#include <array>

#include "app/DialogModels.h"

namespace kestro::app {

// One window around a dialog's content. Closing it only hides it (Escape does the same) and
// releases its native window.
class DialogWindow : public QDialog {
  Q_OBJECT
public:
  explicit DialogWindow(const QString& title);
  QWidget* content() const { return content_; }
  // Replaces the content; the earlier one is deleted.
  void setContent(QWidget* content);
  // Raises and activates the window, centred on the screen with the pointer, else the primary.
  void present();

protected:
  void hideEvent(QHideEvent* event) override;

private:
  QWidget* content_ = nullptr;
};

// The dialogs as windows: one per kind, made on the first opening and kept for the run, above
// ordinary windows. The models decide; the windows only show them.
class DialogWindows : public DialogModels {
  Q_OBJECT
public:
  explicit DialogWindows(DialogContext context = DialogContext::shared(),
                         QObject* parent = nullptr);
  ~DialogWindows() override;

  static QString title(DialogKind kind);
  // The window of `kind`, or null before its first opening.
  DialogWindow* window(DialogKind kind) const { return windows_[std::size_t(kind)]; }

protected:
  void present(DialogKind kind, DialogModel& model, bool created) override;

private:
  std::array<QPointer<DialogWindow>, 6> windows_;
};

}  // namespace kestro::app
