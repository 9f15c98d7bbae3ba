#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/LocationSource.h"

class QGeoPositionInfoSource;
class QSocketNotifier;
struct nl_msg;
struct nl_sock;

namespace kestro::app {

// An nl80211 event that can change the Wi-Fi surroundings.
struct WifiEvent {
  enum class Kind { connect, roam, disconnect, scanResults };
  Kind kind = Kind::connect;
  int ifindex = 0;                   // 0 when the message names none
  std::optional<std::string> bssid;  // the access point of a connect or roam, when given
};

// One multicast message of the "mlme" or "scan" group; nothing for the commands that do not
// move the surroundings and for messages that cannot be read.
std::optional<WifiEvent> parseWifiEvent(nl_msg* msg);

// What an update compares: the access point the Wi-Fi interface is joined to and the access
// points in range (lower-case BSSIDs); signal strengths do not count.
struct WifiSurroundings {
  std::optional<std::string> bssid;
  std::set<std::string> inRange;
  bool operator==(const WifiSurroundings&) const = default;
};

// What a test may shorten or replace in the location source.
struct WifiLocationOptions {
  std::chrono::milliseconds firstUpdate{std::chrono::seconds(3)};
  std::chrono::milliseconds steadyUpdate{std::chrono::minutes(5)};
  // Reads the surroundings; unset reads the Wi-Fi interface (nothing without one).
  std::function<std::optional<WifiSurroundings>()> readSurroundings;
  // Refreshes the snapshot; unset refreshes NetworkData::shared() for a location update.
  std::function<void()> refresh;
  // The positioning source (may give none); unset asks Qt for its default one.
  std::function<QGeoPositionInfoSource*(QObject* parent)> positionSource;
  // Whether to listen to nl80211 at all.
  bool followWifiEvents = true;
};

// The location source of a Linux desktop. Updates come from the Wi-Fi surroundings (nl80211
// connect, roam, disconnect and scan events; the snapshot is refreshed before the update when
// they changed), one update soon after start and one every 5 minutes, and from Qt Positioning
// where it has a working source. No coordinate leaves the client: updates are only logged.
// Main thread.
class WifiLocationSource : public LocationSource {
  Q_OBJECT
public:
  using Options = WifiLocationOptions;

  explicit WifiLocationSource(Options options = {}, QObject* parent = nullptr);
  ~WifiLocationSource() override;

  void requestAlwaysAuthorization() override;
  void startUpdatingLocation() override;

  // Handles one event: reads the surroundings and, when they changed, refreshes the snapshot and
  // signals an update.
  void handleWifiEvent(const WifiEvent& event);

  bool followsWifiEvents() const { return sock_ != nullptr; }
  bool hasPositionSource() const { return position_ != nullptr; }

private:
  void openWifiEvents();
  void onWifiReadable();
  void steadyUpdate();
  QString describe(const std::optional<WifiSurroundings>& s) const;

  Options options_;
  bool started_ = false;
  std::optional<WifiSurroundings> last_;
  QTimer steady_;
  nl_sock* sock_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  QGeoPositionInfoSource* position_ = nullptr;
};

}  // namespace kestro::app
