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

  // Nothing when the e-mail is blank or no device id is known.
  std::optional<RegistrationRequestTO> populateRegistrationRequest();

  void send();
  void cancel();

private:
  std::string email_;
};

}  // namespace kestro::app
