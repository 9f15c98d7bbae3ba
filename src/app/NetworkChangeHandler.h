#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QObject;

namespace kestro {
class AppDelegate;
class NetworkStatusMonitor;
}  // namespace kestro

namespace kestro::app {

class AppDelegate;

// What a test may shorten or replace in the network-change handling.
struct NetworkChangeOptions {
  // When the connection notice is decided after a change.
  std::chrono::milliseconds connectionCheckDelay{std::chrono::seconds(3)};
  // The unit of the "lldpTimeput" setting.
  std::chrono::milliseconds lldpMinute{std::chrono::minutes(1)};
  // Whether capture is permitted; unset asks isLldpEnabled().
  std::function<bool()> lldpEnabled;
  // The links to search for LLDP; unset asks listLldpInterfaces().
  std::function<std::vector<std::string>()> lldpInterfaces;
};

// The handler of every network path change: the offline mark and the connection notice, the
// snapshot refresh, and on a wired path the LLDP search before the report. Runs on the main
// thread, where the path monitor delivers. A run that searches for LLDP ends the waiting timers
// of earlier runs (their searches go on); its own timer still guarantees a report.
class NetworkChangeHandler {
public:
  using Options = NetworkChangeOptions;

  // Notices through the delegate; its serverPathAvailable() runs once a path is satisfied. The
  // handler's timers belong to the delegate; the connection check also ends with the monitor.
  explicit NetworkChangeHandler(AppDelegate& appDelegate, Options options = {});
  // The same with the pieces named one by one; the timers belong to `context`, which must
  // not outlive `notices`.
  NetworkChangeHandler(kestro::AppDelegate& notices, std::function<void()> pathAvailable,
                       QObject& context, Options options = {});

  void operator()(NetworkStatusMonitor& monitor);

  // LLDP waiting timers of this handler's context that have neither fired nor been stopped.
  std::size_t waitingTimers() const;

private:
  void searchLldp(NetworkStatusMonitor& monitor, std::int64_t minutes);

  kestro::AppDelegate* notices_;
  std::function<void()> pathAvailable_;
  QObject* context_;
  Options options_;
};

}  // namespace kestro::app
