#include "app/StartupRoad.h"

#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "logging/KestroLogger.h"
#include "server/AppState.h"

namespace kestro::app {

namespace {

constexpr const char* kLabel = "setupProperties(completed:)";

}  // namespace

StartupRoad::StartupRoad(Options options, AppState& state, std::function<void()> retry)
    : options_(std::move(options)), state_(state), retry_(std::move(retry)) {}

StartupRoad::~StartupRoad() = default;

StartupRoad::Clock::time_point StartupRoad::now() const {
  return options_.now ? options_.now() : Clock::now();
}

BootClock::time_point StartupRoad::bootNow() const {
  return options_.bootNow ? options_.bootNow() : BootClock::now();
}

void StartupRoad::want(Step step, bool wanted) {
  if (wanted) {
    wanted_ |= static_cast<unsigned>(step);
  } else {
    wanted_ &= ~static_cast<unsigned>(step);
  }
}

StartupRoad::Next StartupRoad::afterStep(bool hostKnown) {
  if (underWay()) return Next::nothing;
  if (savedHostUntold_ && wants(Step::configuration) && hostKnown) return Next::savedHostFetch;
  if (std::exchange(loginAsked_, false)) return Next::login;
  if (!std::exchange(retryDue_, false)) return Next::nothing;
  // A failure of the step that ended has started the timer again.
  if (timer_ && timer_->isActive()) return Next::nothing;
  return Next::retry;
}

QTimer& StartupRoad::timer() {
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    // A coarse timer may fire early, before a server's Retry-After has passed.
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_.get(), &QTimer::timeout, this, [this] { timerFired(); });
  }
  return *timer_;
}

void StartupRoad::timerFired() {
  // The step under way may end without a failure that starts the timer again.
  if (underWay()) {
    retryDue_ = true;
    return;
  }
  if (retry_) retry_();
}

void StartupRoad::failed() {
  // One pause per attempt: a second step failing in the same attempt keeps the first's timer.
  if (!anyWanted() || timer().isActive()) return;
  arm(failures_++);
}

void StartupRoad::succeeded() {
  if (anyWanted()) {
    // Another step is still wanted: it keeps its timer, or gets one at the pause reached.
    if (!timer().isActive()) arm(std::max(failures_ - 1, 0));
    return;
  }
  if (timer_) timer_->stop();
  retryDue_ = false;
  failures_ = 0;
  pause_ = std::chrono::milliseconds(0);
}

void StartupRoad::arm(int doublings) {
  auto pause = options_.firstPause;
  for (int i = 0; i < doublings && pause < options_.longestPause; ++i) pause *= 2;
  pause = std::min(pause, options_.longestPause);
  pause += std::chrono::milliseconds(
      QRandomGenerator::global()->bounded(static_cast<qint64>(pause.count() / 10 + 1)));
  if (wants(Step::login)) pause = std::max(pause, loginWait());
  pause_ = pause;
  timer().start(pause);
  KLOG_INFO(kLabel, "Start-up steps will be tried again in " +
                        std::to_string((pause.count() + 999) / 1000) +
                        " seconds, or at the next network change or location update");
}

bool StartupRoad::hostSaved() {
  want(Step::configuration);
  savedHostUntold_ = true;
  // The login follows the new configuration.
  want(Step::login, false);
  loginAsked_ = false;
  return !underWay();
}

bool StartupRoad::loginAsked() {
  want(Step::login);
  loginAsked_ = underWay();
  return !loginAsked_;
}

bool StartupRoad::takeSavedHostNotice() {
  return std::exchange(savedHostUntold_, false);
}

void StartupRoad::sessionChanged(bool otherServer) {
  sessionChanged_ = true;
  if (otherServer) holdLogins(std::chrono::milliseconds(0));
}

bool StartupRoad::takeSessionChange() {
  return std::exchange(sessionChanged_, false);
}

void StartupRoad::loginAnswered() {
  failedLogins_.succeeded();
  holdLogins(std::chrono::milliseconds(0));
  want(Step::login, false);
  succeeded();
}

bool StartupRoad::loginFailed(std::optional<std::chrono::seconds> retryAfter) {
  // Read once into a pause; from here on only the boot clock counts it down.
  if (retryAfter) holdLogins(*retryAfter);
  return failedLogins_.failed(now());
}

void StartupRoad::holdLogins(std::chrono::milliseconds pause) {
  state_.loginNotBefore = bootNow() + pause;
}

std::chrono::milliseconds StartupRoad::loginWait() const {
  return state_.loginWait(bootNow());
}

void StartupRoad::waitForLogin() {
  const auto wait = loginWait();
  if (timer().isActive() && timer().remainingTime() <= wait.count()) return;
  pause_ = wait;
  timer().start(wait);
}

}  // namespace kestro::app
