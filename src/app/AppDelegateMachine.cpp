// Sleep, wake and the wired-link checks of the application delegate.
#define KESTRO_LOG_SOURCE "AppDelegate"

#include "app/AppDelegate.h"
#include "logging/KestroLogger.h"

namespace kestro::app {

void AppDelegate::sleepListener(SleepEvent) {}
void AppDelegate::checkAccessLldp() {}
void AppDelegate::checkEthernetConnection() {}

}  // namespace kestro::app
