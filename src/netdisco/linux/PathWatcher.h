#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "netdisco/NetworkPath.h"

class QSocketNotifier;
struct nl_sock;

namespace kestro::linuxnet {

// Reads the current path from rtnetlink (and nl80211 for the interface kind).
NetworkPath readNetworkPath();

// Follows rtnetlink link, address and route events on the main thread. A burst of events
// within the coalescing window becomes one re-read of the whole path; the handler runs only
// when that path differs from the one it saw last. Every re-read takes the routes afresh, since
// deleting an address can take the default route with it without a route message.
class PathWatcher : public QObject {
public:
  explicit PathWatcher(std::chrono::milliseconds window, QObject* parent = nullptr);
  ~PathWatcher() override;

  bool start(std::string& error);
  // Installs the handler and hands it the current path from the event loop.
  void setHandler(std::function<void(const NetworkPath&)> handler);

private:
  void onReadable();
  void deliver(bool force);

  std::chrono::milliseconds window_;
  nl_sock* sock_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  QTimer timer_;
  std::function<void(const NetworkPath&)> handler_;
  std::optional<NetworkPath> last_;
};

}  // namespace kestro::linuxnet
