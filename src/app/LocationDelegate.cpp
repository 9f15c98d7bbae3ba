// Turns the location source's signals into work for the shared network objects: an authorization
// change may refresh the network snapshot, and each update starts the update check and then a
// location report.
#define KESTRO_LOG_SOURCE "Kestro"

#include "app/LocationDelegate.h"

#include "logging/KestroLogger.h"
#include "netdisco/NetworkData.h"
#include "server/AdminServiceClient.h"
#include "server/LocationConnection.h"

namespace kestro::app {

void Delegate::locationManagerDidChangeAuthorization(int status) {
  KLOG_DEBUG("locationManager(_:didChangeAuthorization:)",
             "Network change detected, auth status: " + std::to_string(status));
  // Only status 3 refreshes the snapshot; any other status is logged and nothing more.
  if (status == 3) NetworkData::shared().populate(NetworkData::Refresh::locationUpdate);
}

void Delegate::locationManagerDidUpdate(const std::string& description) {
  // The update check is started before the report is sent, on every update.
  AdminServiceClient::shared().update();
  KLOG_INFO("locationManager(_:didUpdateTo:from:)", "Got location: " + description);
  LocationConnection::shared().sendNetDiscoRequest();
}

}  // namespace kestro::app
