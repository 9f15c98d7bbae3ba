/*
 * Keeps one model per dialog kind, built on first opening and reused afterwards. It also completes
 * the context the models share with forwards to the application delegate. open() builds a model
 * the first time, and every time for snooze. It resets a kept verification model to the new
 * address and reopens a kept registration model, then presents the model and emits opened. The
 * typed accessors cast the kept model of each kind.
 */
#include "app/DialogModels.h"

#include "app/AboutView.h"
#include "app/AppDelegate.h"
#include "app/QuitView.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/SnoozeView.h"
#include "app/VerificationView.h"
#include "records/Defaults.h"

namespace kestro::app {

DialogModels::DialogModels(DialogContext context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
  // The opener that set appDelegate is reached at the time of the click.
  if (!context_.didClickVerify) {
    context_.didClickVerify = [this] {
      if (appDelegate) appDelegate->didClickVerify();
    };
  }
  if (!context_.hostSaved) {
    context_.hostSaved = [this](const std::string& host) {
      if (appDelegate) appDelegate->hostSaved(host);
    };
  }
  if (!context_.registrationVerified) {
    context_.registrationVerified = [this] {
      if (appDelegate) appDelegate->registrationVerified();
    };
  }
  if (!context_.settingNotSaved) {
    context_.settingNotSaved = [this](const std::string& key, const std::string& value) {
      if (appDelegate) appDelegate->settingNotSaved(key, value);
    };
  }
  if (!context_.storedHost) {
    context_.storedHost = [this]() -> std::optional<std::string> {
      if (appDelegate) return appDelegate->storedSettings().readHost();
      // Without a delegate, the host comes from the defaults' "api" entry, or none when there are
      // no defaults.
      return context_.defaults ? context_.defaults->string("api") : std::nullopt;
    };
  }
  if (!context_.settingsUnreadable) {
    context_.settingsUnreadable = [this]() -> std::optional<std::string> {
      if (appDelegate) return appDelegate->storedSettings().whyUnreadable();
      return context_.defaults ? context_.defaults->unreadable() : std::nullopt;
    };
  }
  if (!context_.terminate) {
    context_.terminate = [this] {
      // Ends nothing unless a delegate is set and it has a terminate hook.
      if (appDelegate && appDelegate->hooks().terminate) appDelegate->hooks().terminate();
    };
  }
}

DialogModels::~DialogModels() = default;

std::unique_ptr<DialogModel> DialogModels::make(DialogKind kind, const DialogValues& values) {
  switch (kind) {
    case DialogKind::registration:
      return std::make_unique<RegistrationView>(values.email, context_);
    case DialogKind::verification:
      return std::make_unique<VerificationView>(values.email, context_);
    case DialogKind::snooze: return std::make_unique<SnoozeView>(context_);
    case DialogKind::settings:
      return std::make_unique<SettingsView>(values.host, values.lldpTimeout, values.logsEnabled,
                                            values.showLldp, context_);
    case DialogKind::about: return std::make_unique<AboutView>(context_);
    case DialogKind::quit: return std::make_unique<QuitView>(context_);
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

void DialogModels::open(DialogKind kind, const DialogValues& values) {
  auto& slot = models_[index(kind)];
  std::unique_ptr<DialogModel> replaced;
  bool created = false;
  // Snooze is always rebuilt from the values given. Other kinds keep their model, and with it what
  // the user entered.
  if (!slot || kind == DialogKind::snooze) {
    // The replaced snooze model is held here and destroyed only after its successor has been
    // presented.
    replaced = std::move(slot);
    slot = make(kind, values);
    created = true;
  } else if (kind == DialogKind::verification) {
    static_cast<VerificationView&>(*slot).reset(values.email);
  } else if (kind == DialogKind::registration) {
    static_cast<RegistrationView&>(*slot).reopen();
  }
  // Does nothing in this class; `created` tells whether the model was just built.
  present(kind, *slot, created);
  replaced.reset();
  emit opened(kind);
}

// Only the registration and verification models hear that the session ended, and only those
// already opened once.
void DialogModels::closeSessionDialogs() {
  if (auto* view = registration()) view->sessionEnded();
  if (auto* view = verification()) view->sessionEnded();
}

void DialogModels::present(DialogKind, DialogModel&, bool) {}

// Each cast relies on a kind's slot holding only the model make() builds for that kind.
SettingsView* DialogModels::settings() const {
  return static_cast<SettingsView*>(model(DialogKind::settings));
}
RegistrationView* DialogModels::registration() const {
  return static_cast<RegistrationView*>(model(DialogKind::registration));
}
VerificationView* DialogModels::verification() const {
  return static_cast<VerificationView*>(model(DialogKind::verification));
}
SnoozeView* DialogModels::snooze() const {
  return static_cast<SnoozeView*>(model(DialogKind::snooze));
}
AboutView* DialogModels::about() const {
  return static_cast<AboutView*>(model(DialogKind::about));
}
QuitView* DialogModels::quit() const {
  return static_cast<QuitView*>(model(DialogKind::quit));
}

}  // namespace kestro::app
