// The dialog openers of the application delegate.
#define KESTRO_LOG_SOURCE "AppDelegate"

#include "app/AppDelegate.h"
#include "logging/KestroLogger.h"

namespace kestro::app {

void AppDelegate::didClickRegister() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::registration);
}
void AppDelegate::didClickVerify() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::verification);
}
void AppDelegate::didClickSnooze() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::snooze);
}
void AppDelegate::didClickSettings() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::settings);
}
void AppDelegate::didClickAbout() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::about);
}
void AppDelegate::didClickQuit() {
  if (hooks_.dialogs) hooks_.dialogs->open(DialogKind::quit);
}

}  // namespace kestro::app
