#pragma once

namespace kestro {
class NetworkStatusMonitor;
}

namespace kestro::app {

class AppDelegate;

// The handler of every network path change: the offline mark and the connection notice, the
// snapshot refresh, and on a wired path the LLDP search before the report. Runs on the main
// thread, where the path monitor delivers.
class NetworkChangeHandler {
public:
  explicit NetworkChangeHandler(AppDelegate& appDelegate) : appDelegate_(appDelegate) {}
  void operator()(NetworkStatusMonitor& monitor);

private:
  AppDelegate& appDelegate_;
};

}  // namespace kestro::app
