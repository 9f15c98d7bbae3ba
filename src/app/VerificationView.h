#pragma once

#include <string>

#include "app/DialogModel.h"

namespace kestro::app {

// The typed code and whether the red error line shows.
struct VerficationModel {
  std::string verification;
  bool showErrorMessage = false;
};

// The second step of the registration: the code from the e-mail. A verification the server
// accepts has the application delegate log the device in, on the road of every login; Retry goes
// back to the registration.
class VerificationView : public DialogModel {
  Q_OBJECT
public:
  VerificationView(std::string email, DialogContext context, QObject* parent = nullptr);

  // Every opening verifies `email`, the address of the latest registration, with an empty code
  // and no error line; a kept window would otherwise send the code with an earlier address.
  void reset(std::string email);
  // The session the registration was made in has ended: the dialog closes, forgets the code, and
  // Verify sends nothing until it is opened again (reset()). A verification answered in a later
  // session is not used.
  void sessionEnded();

  const VerficationModel& model() const { return model_; }
  const std::string& email() const { return email_; }
  void setVerification(std::string code);

  // The Verify button: validate(), then verify() when a code was typed. A code of blanks only
  // counts as none; verify() sends the code without the blanks around it.
  void verifyAction();
  void validate();
  void verify();
  void retry();

private:
  void verificationAnswered(int status);

  VerficationModel model_;
  std::string email_;
  bool sessionEnded_ = false;
};

}  // namespace kestro::app
