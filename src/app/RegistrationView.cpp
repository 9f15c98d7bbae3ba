#include "app/RegistrationView.h"

#include "logging/KestroLogger.h"
#include "records/RegistrationRequestTO.h"
#include "records/StringHelpers.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/KeychainUtils.h"

namespace kestro::app {

RegistrationView::RegistrationView(std::string email, DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent), email_(std::move(email)) {}

void RegistrationView::setEmail(std::string email) {
  if (email == email_) return;
  email_ = std::move(email);
  emit changed();
}

std::optional<RegistrationRequestTO> RegistrationView::populateRegistrationRequest() {
  PlatformInfoTO platformInfo = makePlatformInfo();
  if (isBlank(email_)) {
    KLOG_DEBUG("populateRegistrationRequest()", std::string("Email is empty"));
    return std::nullopt;
  }
  const auto& deviceId = context_.appState->deviceId;
  if (!deviceId) {
    KLOG_WARN("populateRegistrationRequest()",
              std::string("Could not determine Device Id, cannot send registration request"));
    return std::nullopt;
  }
  // The address goes out as typed; the trimmed form only decides whether there is one.
  RegistrationRequestTO request;
  request.deviceId = *deviceId;
  request.email = email_;
  request.platformInfoTO = std::move(platformInfo);
  return request;
}

void RegistrationView::setErrorMessage(std::string message) {
  if (message == errorMessage_) return;
  errorMessage_ = std::move(message);
  emit changed();
}

void RegistrationView::send() {
  if (sessionEnded_) {
    // Its device id and server are those of an earlier session.
    KLOG_WARN("send()", std::string("Registration dialog of an earlier session, nothing sent"));
    emit closeRequested();
    return;
  }
  auto request = populateRegistrationRequest();
  // A blank address is the user's to mend, so the dialog says why nothing was sent.
  setErrorMessage(!request && isBlank(email_) ? emailMissing : "");
  if (!request) return;
  context_.appState->email = email_;
  context_.auth->registerDevice(*request);
  emit closeRequested();
  if (context_.didClickVerify) context_.didClickVerify();
}

void RegistrationView::cancel() {
  emit closeRequested();
}

void RegistrationView::sessionEnded() {
  sessionEnded_ = true;
  emit closeRequested();
}

}  // namespace kestro::app
