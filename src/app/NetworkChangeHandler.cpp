#define KESTRO_LOG_SOURCE "Kestro"

#include "app/NetworkChangeHandler.h"

#include "netdisco/NetworkStatusMonitor.h"

namespace kestro::app {

void NetworkChangeHandler::operator()(NetworkStatusMonitor&) {}

}  // namespace kestro::app
