#include "app/VerificationView.h"

#include <QPointer>

#include "logging/KestroLogger.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"

namespace kestro::app {

VerificationView::VerificationView(std::string email, DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent), email_(std::move(email)) {}

void VerificationView::reset(std::string email) {
  email_ = std::move(email);
  model_ = VerficationModel{};
  sessionEnded_ = false;
  emit changed();
}

void VerificationView::sessionEnded() {
  sessionEnded_ = true;
  model_ = VerficationModel{};
  emit changed();
  emit closeRequested();
}

void VerificationView::setVerification(std::string code) {
  if (code == model_.verification) return;
  model_.verification = std::move(code);
  emit changed();
}

void VerificationView::verifyAction() {
  validate();
  if (!isBlank(model_.verification)) verify();
}

void VerificationView::validate() {
  // A code of blanks only would go out empty once trimmed.
  if (isBlank(model_.verification) && !model_.showErrorMessage) {
    model_.showErrorMessage = true;
    emit changed();
  }
}

void VerificationView::verify() {
  if (sessionEnded_) {
    // The code was sent by the earlier session's server, for its device id.
    KLOG_WARN("verify()", std::string("Verification dialog of an earlier session, code not sent"));
    emit closeRequested();
    return;
  }
  // A code pasted from the e-mail often brings blanks or a line end, which the server refuses.
  // An answer that comes in a later session reaches no one: a login after it would go to the
  // session then held.
  context_.auth->verifyRegistration(trimmed(model_.verification), email_,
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
  const AppState& state = *context_.appState;
  if (!state.deviceId || !state.secret) {
    // Start-up reads the keychain again on its retries and logs in once it has the secret.
    KLOG_WARN("verify()",
              std::string("Verification succeeded, but the device secret is not at hand (the "
                          "keyring could not be read); logging in once it can be read"));
    context_.delegate().notify("Keyring not available", std::nullopt,
                               "The registration is verified, but the device secret cannot be "
                               "read from the keyring (Secret Service). Kestro logs in once the "
                               "keyring is available.",
                               false);
    return;
  }
  if (context_.registrationVerified) context_.registrationVerified();
}

void VerificationView::retry() {
  emit closeRequested();
  context_.delegate().didClickRegister();
}

}  // namespace kestro::app
