#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "netdisco/NetworkPath.h"

class QObject;

namespace kestro {

namespace linuxnet {
class PathWatcher;
}
class KestroLogger;

// Follows the network path and keeps a few flags about it. Lives on the main thread, like its
// handler and the change closure, so the flags need no lock.
class NetworkStatusMonitor {
public:
  using Changed = std::function<void(NetworkStatusMonitor&)>;

  static NetworkStatusMonitor& shared();

  // Starts watching at once; no handler runs until startMonitoring(). `coalescing` is the window
  // in which a burst of kernel events becomes one path change.
  explicit NetworkStatusMonitor(
      std::chrono::milliseconds coalescing = std::chrono::milliseconds(50));
  ~NetworkStatusMonitor();
  NetworkStatusMonitor(const NetworkStatusMonitor&) = delete;
  NetworkStatusMonitor& operator=(const NetworkStatusMonitor&) = delete;

  KestroLogger& logger() const { return logger_; }
  // Destroyed with this monitor: the context of deferred work that reads it.
  QObject& context() const;
  bool connected() const { return connected_; }
  void setConnected(bool v) { connected_ = v; }
  bool isWifi() const { return isWifi_; }
  void setIsWifi(bool v) { isWifi_ = v; }
  bool isEthernet() const { return isEthernet_; }
  void setIsEthernet(bool v) { isEthernet_ = v; }
  bool isVpn() const { return isVpn_; }
  void setIsVpn(bool v) { isVpn_ = v; }
  const std::vector<std::string>& availInterfaces() const { return availInterfaces_; }
  void setAvailInterfaces(std::vector<std::string> v) { availInterfaces_ = std::move(v); }

  // Installs the path handler; it is handed the current path once, then every change.
  void startMonitoring(Changed changed);
  // Removes the path handler: until startMonitoring() again, no change closure runs and the
  // flags keep their values.
  void stopMonitoring();
  std::string description() const;

  // The path handler: updates the flags from the path and calls the change closure, if any.
  void handlePathUpdate(const NetworkPath& path, const Changed& changed);

private:
  KestroLogger& logger_;
  linuxnet::PathWatcher* monitor_;
  bool connected_ = false;
  bool isWifi_ = false;
  bool isEthernet_ = false;
  bool isVpn_ = false;
  std::vector<std::string> availInterfaces_;
};

}  // namespace kestro
