#pragma once

#include <QObject>
#include <array>
#include <memory>

#include "app/DialogModel.h"
#include "app/Platform.h"

namespace kestro::app {

class SettingsView;
class RegistrationView;
class VerificationView;
class SnoozeView;
class AboutView;
class QuitView;

// The dialogs' models, one per kind: made on the first opening and kept for the run, so that a
// reopened dialog shows what it showed when it was closed. Two exceptions: the snooze dialog is
// made anew on every opening, and the verification dialog starts over with the current address.
// The registration and verification dialogs belong to the session they were opened in: they
// close when it ends and send nothing until opened again.
// Without a display it serves as the DialogHost itself; the widgets put windows around it.
class DialogModels : public QObject, public DialogHost {
  Q_OBJECT
public:
  explicit DialogModels(DialogContext context, QObject* parent = nullptr);
  ~DialogModels() override;

  void open(DialogKind kind, const DialogValues& values) override;
  void closeSessionDialogs() override;

  // The model of `kind`, or null before its first opening.
  DialogModel* model(DialogKind kind) const { return models_[index(kind)].get(); }
  SettingsView* settings() const;
  RegistrationView* registration() const;
  VerificationView* verification() const;
  SnoozeView* snooze() const;
  AboutView* about() const;
  QuitView* quit() const;

signals:
  // After every opening; `model` is the one now shown.
  void opened(kestro::app::DialogKind kind);

protected:
  // The window of `kind` shows `model` and comes to the front; `created` when the model is new
  // (first opening, every snooze opening). The model of an earlier snooze opening is deleted
  // right after this returns.
  virtual void present(DialogKind kind, DialogModel& model, bool created);

private:
  static std::size_t index(DialogKind kind) { return static_cast<std::size_t>(kind); }
  std::unique_ptr<DialogModel> make(DialogKind kind, const DialogValues& values);

  DialogContext context_;
  std::array<std::unique_ptr<DialogModel>, 6> models_;
};

}  // namespace kestro::app
