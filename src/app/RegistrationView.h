#pragma once

#include <optional>
#include <string>

#include "app/DialogModel.h"

namespace kestro {
struct RegistrationRequestTO;
}

namespace kestro::app {

// The first step of the registration: the e-mail address. Send posts the registration and opens
// the verification dialog at once; the outcome reaches the user as a notice.
class RegistrationView : public DialogModel {
  Q_OBJECT
public:
  RegistrationView(std::string email, DialogContext context, QObject* parent = nullptr);

  const std::string& email() const { return email_; }
  void setEmail(std::string email);
  // The error line under the address: why the last Send sent nothing; empty hides it.
  const std::string& errorMessage() const { return errorMessage_; }
  static constexpr const char* emailMissing = "Please enter your email address.";

  // Nothing when the e-mail is blank or no device id is known.
  std::optional<RegistrationRequestTO> populateRegistrationRequest();

  void send();
  void cancel();

  // The session the dialog was opened in has ended: it closes, and Send posts nothing until it is
  // opened again (reopen()).
  void sessionEnded();
  void reopen() { sessionEnded_ = false; }

private:
  void setErrorMessage(std::string message);

  std::string email_;
  std::string errorMessage_;
  bool sessionEnded_ = false;
};

}  // namespace kestro::app
