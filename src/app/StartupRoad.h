#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "server/BootClock.h"
#include "server/FailureStreak.h"

class QTimer;

namespace kestro {
class AppState;
}

namespace kestro::app {

// The bookkeeping of the start-up road: which of the steps that depend on a peer are still
// wanted, which one is under way, and when a failed one is tried again. The application delegate
// runs the steps and asks this class what may run. Main thread only.
//
// The rules:
// - A step is wanted from its failure until it succeeds or is no longer needed: a login once the
//   device is logged in (on any road) or found unregistered, when a saved host's configuration
//   brings its own, or while no host, device id or secret is to be had; a fetch without a host,
//   of a stored host that forms no request, or of a configuration already loaded. A step under
//   way is not wanted: its failure wants it again. The steps run one at a time, in this order:
//   the settings, the secret (read, then save), the server configuration, the device login.
// - A retry runs the wanted steps. The retry timer starts one, and so does every trigger
//   (network path, wake, location update, a changed Secret Service) while no step is under way.
//   A trigger during a step starts nothing: the step retries itself when it fails. The timer
//   firing during a step is kept, and its retry runs when the step ends, unless that step's
//   failure started the timer again.
// - The timer's pause: the first pause, doubled after each retry that failed up to the longest,
//   with up to a tenth more at random, so that clients that failed together do not return
//   together. A second failure while the timer runs keeps its pause; a success with another step
//   still wanted keeps the timer, or starts it at the pause reached (a success never doubles it);
//   nothing wanted stops it and starts the doubling afresh.
// - The device login waits for the time a server's Retry-After names (AppState::loginNotBefore),
//   on every road: the timer's pause is at least that long, and a retry that finds the time not
//   come arms the timer for exactly what is left. The wait is kept on the boot clock, so that
//   setting the wall clock neither stretches nor cuts it, and the time asleep counts. A failed
//   login of any road (a token renewal's fallback too) counts in one failure streak.
// - A host saved in the settings is fetched at once, or right after the step under way; its
//   first failed fetch is told whichever road fetches it. The login after a verified registration
//   is one of the road's: sent at once, or right after the step under way, and retried, counted
//   and held back like every other.
class StartupRoad final : public QObject {
  Q_OBJECT
public:
  using Clock = std::chrono::system_clock;

  enum class Step : unsigned {
    readSettings = 1U << 0,   // the settings file is there but could not be read
    writeSettings = 1U << 1,  // values the settings file did not take yet
    readSecret = 1U << 2,     // the keychain could not be read (other than "no item")
    saveSecret = 1U << 3,     // the secret in use is not in the keychain yet
    configuration = 1U << 4,  // the server configuration
    login = 1U << 5,          // the device login
  };
  enum class Work { keychain, fetch, login };
  // What runs now that the step under way has ended.
  enum class Next { nothing, savedHostFetch, login, retry };

  struct Options {
    std::chrono::milliseconds firstPause{std::chrono::seconds(30)};
    std::chrono::milliseconds longestPause{std::chrono::minutes(15)};
    // The clock of the failure streak; unset: the system clock.
    std::function<Clock::time_point()> now;
    // The clock of a server's Retry-After; unset: the boot clock.
    std::function<BootClock::time_point()> bootNow;
  };

  // `retry` runs the wanted steps when the timer fires and no step is under way.
  StartupRoad(Options options, AppState& state, std::function<void()> retry);
  ~StartupRoad() override;

  // Start-up has begun: triggers may retry from now on.
  void begin() { begun_ = true; }
  bool begun() const { return begun_; }

  void want(Step step, bool wanted = true);
  bool wants(Step step) const { return (wanted_ & static_cast<unsigned>(step)) != 0; }
  bool anyWanted() const { return wanted_ != 0; }

  void started(Work work) { underWay_ |= 1U << static_cast<unsigned>(work); }
  void ended(Work work) { underWay_ &= ~(1U << static_cast<unsigned>(work)); }
  bool underWay() const { return underWay_ != 0; }
  // Asked once the step that ended has been handled.
  Next afterStep(bool hostKnown);

  // A step failed: starts the timer unless it runs or nothing is wanted.
  void failed();
  // A step succeeded: the timer stays for a step still wanted, else stops.
  void succeeded();
  // The pause of the timer last started; zero once nothing is left.
  std::chrono::milliseconds pause() const { return pause_; }

  // A host was saved: its configuration is wanted and the login follows it. True when its fetch
  // may start at once.
  bool hostSaved();
  // Whether the fetch now starting is a saved host's first, whose failure is told.
  bool takeSavedHostNotice();
  // A login was asked for outside the retries (a verified registration): it is wanted, and runs
  // at once when true, else right after the step under way (a saved host's fetch brings its own).
  bool loginAsked();
  // A new session began (another server, or another device id): the next answered login is its
  // first. Another server owes nothing to the earlier server's Retry-After.
  void sessionChanged(bool otherServer);
  bool takeSessionChange();

  // A login of any road got an answer (logged in or unknown device): the login is not wanted, and
  // the streak and any wait end.
  void loginAnswered();
  // A login of any road failed, asking for `retryAfter` at least before the next: counted in the
  // streak, and every login waits that long. True when the failure has lasted long enough to
  // tell the user, once per streak. Whether the road retries it is the caller's: want() and
  // failed().
  bool loginFailed(std::optional<std::chrono::seconds> retryAfter);
  const FailureStreak& failedLogins() const { return failedLogins_; }
  // What is left of the server's Retry-After; zero when a login may go now.
  std::chrono::milliseconds loginWait() const;
  // A retry found the login's time not come: the timer fires when it has, with no doubling.
  void waitForLogin();

  // The road's clocks: the options' or the system's.
  Clock::time_point now() const;
  BootClock::time_point bootNow() const;

private:
  QTimer& timer();
  void timerFired();
  // Starts the timer at the pause of `doublings` doublings of the first.
  void arm(int doublings);
  // No login before `pause` from now: the one place that sets AppState::loginNotBefore.
  void holdLogins(std::chrono::milliseconds pause);

  Options options_;
  AppState& state_;
  std::function<void()> retry_;
  bool begun_ = false;
  unsigned wanted_ = 0;
  unsigned underWay_ = 0;
  // The timer fired while a step was under way.
  bool retryDue_ = false;
  bool savedHostUntold_ = false;
  bool loginAsked_ = false;
  bool sessionChanged_ = false;
  FailureStreak failedLogins_;
  int failures_ = 0;
  std::chrono::milliseconds pause_{0};
  std::unique_ptr<QTimer> timer_;
};

}  // namespace kestro::app
