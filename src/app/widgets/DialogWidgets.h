#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace kestro::app {

class AboutView;
class QuitView;
class RegistrationView;
class SettingsView;
class SnoozeView;
class VerificationView;

// The dialogs' contents. Each binds its fields and buttons to its model and redraws on the
// model's changed(); the model decides everything. Sizes are the fixed content areas; the window
// puts the default margin around them.

// A label that shows its text as given: text from the server, the settings or the user may hold
// markup, which a label would otherwise render (and links it would offer).
QLabel* plainLabel(const QString& text, QWidget* parent);

// A button of a dialog's row. The dismissing one (Cancel, Close, Retry, No) is the default that
// Return activates; the committing one never takes Return, not even when focused.
QPushButton* dialogButton(const QString& title, bool dismissing, QWidget* parent);

class SettingsDialog : public QWidget {
  Q_OBJECT
public:
  explicit SettingsDialog(SettingsView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{550, 250};

  QLineEdit* hostField;
  QComboBox* lldpPicker;  // null when the waiting time is not offered
  QCheckBox* logsToggle;
  QLabel* messageLine;  // why a Save was refused, wrapped; hidden when there is nothing to say
  QPushButton* cancelButton;
  QPushButton* saveButton;

protected:
  void changeEvent(QEvent* event) override;

private:
  void refresh();
  SettingsView& model_;
};

class RegistrationDialog : public QWidget {
  Q_OBJECT
public:
  explicit RegistrationDialog(RegistrationView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{550, 150};

  QLineEdit* emailField;
  QLabel* errorLine;
  QPushButton* cancelButton;
  QPushButton* sendButton;

protected:
  void changeEvent(QEvent* event) override;

private:
  void refresh();
  RegistrationView& model_;
};

class VerificationDialog : public QWidget {
  Q_OBJECT
public:
  explicit VerificationDialog(VerificationView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{400, 100};

  QLineEdit* codeField;
  QLabel* errorLine;
  QPushButton* retryButton;
  QPushButton* verifyButton;

protected:
  void changeEvent(QEvent* event) override;

private:
  void refresh();
  VerificationView& model_;
  QWidget* gap_;
};

class SnoozeDialog : public QWidget {
  Q_OBJECT
public:
  explicit SnoozeDialog(SnoozeView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{350, 150};

  QLabel* text;
  QSlider* slider;             // null on the snoozed page
  QPushButton* dismissButton;  // Cancel or Close
  QPushButton* actionButton;   // Snooze or Cancel Snooze

private:
  void refresh();
  SnoozeView& model_;
};

class AboutDialog : public QWidget {
  Q_OBJECT
public:
  explicit AboutDialog(AboutView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{450, 150};

  QLabel* deviceUser;  // cut to the window with the whole name as tooltip when too long
  QPushButton* closeButton;
};

class QuitDialog : public QWidget {
  Q_OBJECT
public:
  explicit QuitDialog(QuitView& model, QWidget* parent = nullptr);
  static constexpr QSize contentSize{450, 250};

  QLabel* warning;
  QPushButton* noButton;
  QPushButton* yesButton;
};

}  // namespace kestro::app
