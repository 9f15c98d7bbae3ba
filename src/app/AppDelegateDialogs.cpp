// The dialog openers of the application delegate.
#define KESTRO_LOG_SOURCE "AppDelegate"

#include "app/AppDelegate.h"
#include "logging/KestroLogger.h"
#include "server/AppState.h"

namespace kestro::app {

namespace {

// With no dialog host hooked, every opener returns here and nothing opens. The host is pointed at
// this delegate before it opens, so the dialog's actions (verify, host saved, registration
// verified, quit) reach this delegate.
void openDialog(AppDelegate& delegate, DialogKind kind, const DialogValues& values = {}) {
  DialogHost* host = delegate.hooks().dialogs;
  if (!host) return;
  host->appDelegate = &delegate;
  host->open(kind, values);
}

// ("host", 5, true)
std::string tupleForm(const AppDelegate::Props& props) {
  return "(\"" + props.host + "\", " + std::to_string(props.lldpTimeout) + ", " +
         (props.logsEnabled ? "true" : "false") + ")";
}

}  // namespace

void AppDelegate::didClickRegister() {
  KLOG_VERBOSE("didClickRegister()", std::string("Register option selected"));
  DialogValues values;
  // Passes the address the application state holds, so the registration dialog starts from the
  // latest one.
  values.email = appState.email;
  openDialog(*this, DialogKind::registration, values);
}

void AppDelegate::didClickVerify() {
  KLOG_VERBOSE("didClickVerify()", std::string("Verify button pressed"));
  // Every opening verifies the address of the latest registration, also in a kept window.
  DialogValues values;
  values.email = appState.email;
  openDialog(*this, DialogKind::verification, values);
}

void AppDelegate::didClickSnooze() {
  KLOG_VERBOSE("didClickSnooze()", std::string("Snooze option selected"));
  // No values are passed; the snooze model is built anew on every opening.
  openDialog(*this, DialogKind::snooze);
}

void AppDelegate::didClickSettings() {
  // Read on each opening. checkAccessLldp() comes first because it sets currentState.showLldp,
  // which the dialog values take below.
  Props props = loadProps();
  checkAccessLldp();
  KLOG_VERBOSE("didClickSettings()", std::string("Settings option selected"));
  KLOG_VERBOSE("didClickSettings()", "Props loaded: " + tupleForm(props));
  DialogValues values;
  values.host = props.host;
  values.lldpTimeout = props.lldpTimeout;
  values.logsEnabled = props.logsEnabled;
  values.showLldp = currentState.showLldp;
  openDialog(*this, DialogKind::settings, values);
}

void AppDelegate::didClickAbout() {
  KLOG_VERBOSE("didClickAbout()", std::string("About option selected"));
  openDialog(*this, DialogKind::about);
}

void AppDelegate::didClickQuit() {
  KLOG_VERBOSE("didClickQuit()", std::string("Quit option selected"));
  // The quit dialog's Yes ends the application through the terminate hook.
  openDialog(*this, DialogKind::quit);
}

}  // namespace kestro::app
