#pragma once

#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "netdisco/NetworkData.h"
#include "records/EmergencyResponseLocationTO.h"
#include "records/Uuid.h"
#include "server/BootClock.h"

namespace kestro {

// What the running application must agree on while the process runs; nothing here is stored.
// Lives on the main thread like every other long-lived object, so it needs no lock.
class AppState {
public:
  static AppState& shared();

  // The last ERL for which a "Location found" notice was shown.
  std::optional<EmergencyResponseLocationTO> lastErl;
  std::string email;
  std::optional<QDateTime> snoozeUntil;
  std::unique_ptr<QTimer> snoozeTimer;
  // The snapshot of the last report that the location service answered with success.
  std::optional<NetworkData> lastNetworkData;
  bool loggedIn = false;
  bool sleeping = false;
  bool offline = false;
  bool initDone = false;
  std::optional<Uuid> deviceId;
  std::optional<std::string> secret;
  // No device login before this time, whichever road logs in: a server's Retry-After. Kept on
  // the boot clock, so that setting the wall clock neither stretches nor cuts it and the time
  // asleep counts; the start-up road writes it.
  BootClock::time_point loginNotBefore{};
  // What is left of loginNotBefore at `now`, at most the longest Retry-After; zero when a login
  // may go.
  std::chrono::milliseconds loginWait(BootClock::time_point now) const;

  // Starts a snooze that ends `hours` hours from now; replaces a snooze that is running.
  void snoozeFor(std::int64_t hours);
  // The end of the active snooze as a clock time of the user's locale ("3:05 PM"), or "".
  std::string snoozeUntilText() const;

  // The clock that snoozes are measured with; tests put a fixed time here.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

private:
  void armSnoozeTimer();
};

}  // namespace kestro
