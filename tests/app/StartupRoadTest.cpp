// The rules of the start-up road without the delegate: which step is wanted, when a retry runs,
// and the pauses of its timer.
#include "app/StartupRoad.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <memory>

#include "server/AppState.h"
#include "server/RetryAfter.h"
#include "support/WaitUntil.h"

namespace kestro::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::waitUntil;
using Next = StartupRoad::Next;
using Step = StartupRoad::Step;
using Work = StartupRoad::Work;

class StartupRoadTest : public ::testing::Test {
protected:
  void TearDown() override { AppState::shared().loginNotBefore = {}; }

  StartupRoad& make(milliseconds first, milliseconds longest) {
    road = std::make_unique<StartupRoad>(
        StartupRoad::Options{first, longest, [this] { return now; }, [this] { return boot; }},
        AppState::shared(), [this] { ++retries; });
    road->begin();
    return *road;
  }

  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  BootClock::time_point boot = BootClock::now();
  std::unique_ptr<StartupRoad> road;
  int retries = 0;
};

// Each retry that fails doubles the pause up to the longest, a tenth of jitter at most; a failure
// while the timer runs keeps its pause; the timer ends with the last wanted step, and the next
// failure starts from the first pause again.
TEST_F(StartupRoadTest, PausesDoubleUpToTheLongestUntilNothingIsWanted) {
  StartupRoad& r = make(milliseconds(50), milliseconds(150));
  r.failed();
  EXPECT_EQ(r.pause(), milliseconds(0)) << "nothing wanted, no timer";

  r.want(Step::configuration);
  r.want(Step::saveSecret);
  const std::pair<int, int> expected[] = {{50, 55}, {100, 110}, {150, 165}, {150, 165}};
  for (int i = 0; i < 4; ++i) {
    r.failed();
    const milliseconds pause = r.pause();
    EXPECT_GE(pause.count(), expected[i].first) << i;
    EXPECT_LE(pause.count(), expected[i].second) << i;
    r.failed();
    EXPECT_EQ(r.pause(), pause) << i;
    ASSERT_TRUE(waitUntil([&] { return retries == i + 1; }, seconds(2))) << i;
  }

  r.failed();
  r.want(Step::saveSecret, false);
  r.succeeded();  // the configuration is still wanted
  EXPECT_GE(r.pause(), milliseconds(150));
  r.want(Step::configuration, false);
  r.succeeded();
  EXPECT_EQ(r.pause(), milliseconds(0));
  waitUntil([] { return false; }, milliseconds(250));
  EXPECT_EQ(retries, 4) << "a stopped timer retries nothing";

  r.want(Step::login);
  r.failed();
  EXPECT_LE(r.pause(), milliseconds(55));
}

// The timer firing during a step retries once the step has ended, unless that step's failure
// started the timer again; a host saved during a step is fetched right after it.
TEST_F(StartupRoadTest, WhatWaitsForTheStepUnderWayRunsWhenItEnds) {
  StartupRoad& r = make(milliseconds(20), milliseconds(20));
  for (const bool stepFails : {false, true}) {
    SCOPED_TRACE(stepFails ? "the step fails" : "the step succeeds");
    r.want(Step::login);
    r.started(Work::login);
    r.failed();
    waitUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(retries, 0);
    r.ended(Work::login);
    if (stepFails) r.failed();
    EXPECT_EQ(r.afterStep(true), stepFails ? Next::nothing : Next::retry);
    EXPECT_EQ(r.afterStep(true), Next::nothing) << "the retry runs once";
    r.want(Step::login, false);
    r.succeeded();
  }

  r.want(Step::login);
  r.started(Work::keychain);
  EXPECT_FALSE(r.hostSaved());
  EXPECT_TRUE(r.wants(Step::configuration));
  EXPECT_FALSE(r.wants(Step::login)) << "the login follows the new configuration";
  EXPECT_EQ(r.afterStep(true), Next::nothing);
  r.ended(Work::keychain);
  EXPECT_EQ(r.afterStep(false), Next::nothing) << "no host to fetch";
  EXPECT_EQ(r.afterStep(true), Next::savedHostFetch);
  EXPECT_TRUE(r.takeSavedHostNotice());
  EXPECT_FALSE(r.takeSavedHostNotice());
  EXPECT_EQ(retries, 0);
}

// A login asked for outside the retries (a verified registration) runs at once, or right after
// the step under way, once; a host saved meanwhile brings a login of its own.
TEST_F(StartupRoadTest, ALoginAskedForDuringAStepRunsRightAfterIt) {
  StartupRoad& r = make(seconds(10), seconds(10));
  EXPECT_TRUE(r.loginAsked());
  EXPECT_TRUE(r.wants(Step::login));

  r.started(Work::keychain);
  EXPECT_FALSE(r.loginAsked());
  EXPECT_EQ(r.afterStep(true), Next::nothing);
  r.ended(Work::keychain);
  EXPECT_EQ(r.afterStep(true), Next::login);
  EXPECT_EQ(r.afterStep(true), Next::nothing);

  r.started(Work::fetch);
  EXPECT_FALSE(r.loginAsked());
  EXPECT_FALSE(r.hostSaved());
  r.ended(Work::fetch);
  EXPECT_EQ(r.afterStep(true), Next::savedHostFetch);
  EXPECT_TRUE(r.takeSavedHostNotice());
  EXPECT_EQ(r.afterStep(true), Next::nothing);
}

// A server's Retry-After holds the login back on every road: the timer's pause is at least that
// long, and a retry that comes early waits exactly for what is left, with no doubling.
TEST_F(StartupRoadTest, TheLoginWaitsForTheServersRetryAfter) {
  StartupRoad& r = make(milliseconds(50), milliseconds(100));
  r.want(Step::login);
  EXPECT_FALSE(r.loginFailed(seconds(120)));
  r.failed();
  EXPECT_GE(r.pause(), seconds(120));
  EXPECT_EQ(AppState::shared().loginNotBefore, boot + seconds(120));

  boot += seconds(120) - milliseconds(300);
  EXPECT_EQ(r.loginWait(), milliseconds(300));
  QElapsedTimer since;
  since.start();
  r.waitForLogin();
  EXPECT_EQ(r.pause(), milliseconds(300));
  ASSERT_TRUE(waitUntil([&] { return retries == 1; }, seconds(2)));
  EXPECT_GE(since.elapsed(), 300);

  boot += milliseconds(300);
  EXPECT_EQ(r.loginWait(), milliseconds(0));
  r.loginAnswered();
  EXPECT_FALSE(r.wants(Step::login));
  EXPECT_EQ(r.loginWait(), milliseconds(0));
  EXPECT_EQ(r.pause(), milliseconds(0));
  EXPECT_EQ(r.failedLogins().failures(), 0u);
}

// Once read, a server's Retry-After is a pause on the boot clock: setting the wall clock back
// 50 minutes or forward three days during it neither stretches nor cuts it, the time asleep (the
// boot clock alone going on) counts, and the wait is never longer than the longest Retry-After.
TEST_F(StartupRoadTest, TheLoginWaitIgnoresTheWallClock) {
  StartupRoad& r = make(milliseconds(50), milliseconds(100));
  r.loginFailed(seconds(120));
  now -= std::chrono::minutes(50);
  EXPECT_EQ(r.loginWait(), seconds(120));
  now += std::chrono::hours(72);
  EXPECT_EQ(r.loginWait(), seconds(120));
  boot += seconds(100);
  EXPECT_EQ(r.loginWait(), seconds(20));
  boot += seconds(20);
  EXPECT_EQ(r.loginWait(), milliseconds(0));

  r.loginFailed(seconds(120));
  boot -= std::chrono::hours(72);
  EXPECT_EQ(r.loginWait(), kLongestRetryAfter);
}

// A success while another step is still wanted starts no doubled pause: the timer it starts has
// the pause the last failure reached.
TEST_F(StartupRoadTest, ASuccessNeverDoublesThePause) {
  StartupRoad& r = make(milliseconds(100), seconds(10));
  r.want(Step::configuration);
  r.want(Step::login);
  r.failed();
  EXPECT_LE(r.pause(), milliseconds(110));
  ASSERT_TRUE(waitUntil([&] { return retries == 1; }, seconds(2)));
  r.failed();
  const milliseconds reached = r.pause();
  EXPECT_GE(reached, milliseconds(200));
  ASSERT_TRUE(waitUntil([&] { return retries == 2; }, seconds(2)));
  // The retry's configuration step succeeds; the login is still wanted.
  r.want(Step::configuration, false);
  r.succeeded();
  EXPECT_GE(r.pause(), milliseconds(200));
  EXPECT_LE(r.pause(), milliseconds(220));
}

}  // namespace
}  // namespace kestro::app
