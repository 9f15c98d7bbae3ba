/*
 * Holds the quit warning's text and the dialog's two answers. No asks the window to close. Yes
 * calls the context's terminate hook.
 */
#include "app/QuitView.h"

namespace kestro::app {

const std::string QuitView::warningMsg =
    "If you close Kestro, your location will no longer be sent to\n"
    "an emergency response center upon dialing 9-1-1.\n"
    "\n"
    "You acknowledge it is your responsibility to communicate\n"
    "this information properly in the event you dial 9-1-1.\n"
    "\n"
    "Additionally, there may be delays in connecting you to the\n"
    "emergency response center while the operator validates\n"
    "your location information.\n"
    "\n"
    "\n"
    "Are you sure you want to close Kestro?";

QuitView::QuitView(DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent) {}

void QuitView::no() {
  // The application keeps running, and the model is kept for the next opening.
  emit closeRequested();
}

void QuitView::yes() {
  // With no terminate hook, Yes does nothing, and the dialog stays open because no close is
  // requested.
  if (context_.terminate) context_.terminate();
}

}  // namespace kestro::app
