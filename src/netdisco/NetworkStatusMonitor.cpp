/*
 * Wraps a PathWatcher that turns kernel network events into NetworkPath values and keeps the
 * latest connection flags for the rest of the program. The constructor starts the watcher at once;
 * a failure is only logged, leaving every flag false. startMonitoring installs a handler that
 * forwards each path to handlePathUpdate, and stopMonitoring clears it.
 */
#include "netdisco/NetworkStatusMonitor.h"

#include "logging/KestroLogger.h"
#include "netdisco/linux/PathWatcher.h"

namespace kestro {

NetworkStatusMonitor& NetworkStatusMonitor::shared() {
  // Kept to the end of the process on purpose: its socket notifier must not be torn down after
  // the application object.
  static NetworkStatusMonitor* instance = new NetworkStatusMonitor();
  return *instance;
}

NetworkStatusMonitor::NetworkStatusMonitor(std::chrono::milliseconds coalescing)
    : logger_(KestroLogger::shared()), monitor_(new linuxnet::PathWatcher(coalescing)) {
  std::string error;
  if (!monitor_->start(error)) {
    KLOG_ERROR("init()", "Cannot watch network changes: " + error);
  }
}

NetworkStatusMonitor::~NetworkStatusMonitor() {
  delete monitor_;
}

QObject& NetworkStatusMonitor::context() const {
  return *monitor_;
}

void NetworkStatusMonitor::startMonitoring(Changed changed) {
  monitor_->setHandler([this, changed = std::move(changed)](const NetworkPath& path) {
    handlePathUpdate(path, changed);
  });
}

void NetworkStatusMonitor::stopMonitoring() {
  monitor_->setHandler(nullptr);
}

std::string NetworkStatusMonitor::description() const {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  std::string list;
  for (std::size_t i = 0; i < availInterfaces_.size(); ++i) {
    if (i) list += ", ";
    list += availInterfaces_[i];
  }
  // isVpn reflects the link scan made at the last path update, not the path itself.
  return "Connected: " + b(connected_) + "\nIs WiFi? " + b(isWifi_) + "\nIs ethernet? " +
         b(isEthernet_) + "\nIs VPN? " + b(isVpn_) + "\nAvail. interfaces: [" + list + "]";
}

}  // namespace kestro
