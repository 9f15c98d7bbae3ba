#include "app/VerificationView.h"

#include <QPointer>

#include "logging/KestroLogger.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/JsonWebToken.h"
#include "server/KeychainUtils.h"

namespace kestro::app {

VerificationView::VerificationView(std::string email, DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent), email_(std::move(email)) {}

void VerificationView::reset(std::string email) {
  email_ = std::move(email);
  model_ = VerficationModel{};
  emit changed();
}

void VerificationView::setVerification(std::string code) {
  if (code == model_.verification) return;
  model_.verification = std::move(code);
  emit changed();
}

void VerificationView::verifyAction() {
  validate();
  if (!model_.verification.empty()) verify();
}

void VerificationView::validate() {
  // Blanks count as a code; only an empty field is refused.
  if (model_.verification.empty() && !model_.showErrorMessage) {
    model_.showErrorMessage = true;
    emit changed();
  }
}

void VerificationView::verify() {
  context_.auth->verifyRegistration(model_.verification, email_,
                                    [self = QPointer(this)](int status) {
                                      if (self) self->verificationAnswered(status);
                                    });
}

void VerificationView::verificationAnswered(int status) {
  // The call itself reports every 2xx answer as a success to the user.
  if (status < 200 || status > 299) {
    KLOG_WARN("verify()", std::string("Verification request failed"));
    model_.showErrorMessage = true;
    emit changed();
    return;
  }
  model_.showErrorMessage = false;
  emit changed();
  emit closeRequested();
  AppState& state = *context_.appState;
  if (!state.deviceId || !state.secret) return;
  state.loggedIn = false;
  DeviceLoginTO login{*state.deviceId, *state.secret, makePlatformInfo()};
  context_.auth->loginWithStatus(
      login, [self = QPointer(this)](int loginStatus, const AuthResultTO& result) {
        if (self) self->loginAnswered(loginStatus, result);
      });
}

void VerificationView::loginAnswered(int status, const AuthResultTO& result) {
  kestro::AppDelegate& delegate = context_.delegate();
  if (status == 401) {
    delegate.buildMenuFor(2);
    delegate.didClickRegister();
  } else if (status == 200) {
    context_.jwt->update(result);
    delegate.buildMenuFor(3);
    context_.appState->loggedIn = true;
  } else {
    KLOG_WARN("verify()", "Unknown status received from login call " + std::to_string(status));
  }
}

void VerificationView::retry() {
  emit closeRequested();
  context_.delegate().didClickRegister();
}

}  // namespace kestro::app
