/*
 * Checks AppState's snooze handling against a fixed clock that SetUp puts into the state's now
 * hook, so end times are exact. snoozeFor sets snoozeUntil and starts snoozeTimer, and
 * snoozeUntilText shows the end as an English 12-hour time. Pumping events lets a due timer fire
 * and clear the snooze. An end time that cannot be computed leaves neither an end time nor a
 * timer.
 */
#include "server/AppState.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>

using kestro::AppState;

namespace {

class AppStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The locale is fixed so that the "AM"/"PM" expectations do not depend on the machine's
    // language settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The lambda reads clock on each call, so a test can move clock before calling snoozeFor, as
    // MorningTimeHasNoLeadingZero does.
    state.now = [this] { return clock; };
  }

  // Lets due timers fire; a bounded spin instead of a sleep.
  static void processEventsFor(int ms) {
    // Each pass processes events for at most 5 ms, and the deadline bounds the whole wait.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // The start is 13:10, so a two-hour snooze ends at 15:10, which prints as "3:10 PM".
  QDateTime clock{QDate(2026, 3, 2), QTime(13, 10)};
  AppState state;
};

TEST_F(AppStateTest, FreshStateHasInitialValues) {
  EXPECT_EQ(state.email, "");
  EXPECT_FALSE(state.snoozeUntil);
  EXPECT_FALSE(state.snoozeTimer);
  EXPECT_FALSE(state.secret);
  EXPECT_FALSE(state.loggedIn || state.sleeping || state.offline || state.initDone);
  EXPECT_EQ(state.snoozeUntilText(), "");
}

TEST_F(AppStateTest, SnoozeForTwoHoursEndsTwoHoursLaterAsTwelveHourClockTime) {
  state.snoozeFor(2);
  ASSERT_TRUE(state.snoozeUntil);
  EXPECT_EQ(*state.snoozeUntil, QDateTime(QDate(2026, 3, 2), QTime(15, 10)));
  EXPECT_EQ(state.snoozeUntilText(), "3:10 PM");
  ASSERT_TRUE(state.snoozeTimer);
  EXPECT_TRUE(state.snoozeTimer->isActive());
  // 2 h × 3600 s × 1000 ms gives an interval of 7,200,000 ms.
  EXPECT_EQ(state.snoozeTimer->interval(), 7200 * 1000);
}

TEST_F(AppStateTest, MorningTimeHasNoLeadingZero) {
  clock = QDateTime(QDate(2026, 3, 2), QTime(7, 5));
  state.snoozeFor(2);
  EXPECT_EQ(state.snoozeUntilText(), "9:05 AM");
}

TEST_F(AppStateTest, SnoozeOfZeroHoursEndsAtOnce) {
  state.snoozeFor(0);
  ASSERT_TRUE(state.snoozeUntil);
  // A zero-hour timer is due at once; the loop waits up to 5 s for it to fire and clear
  // snoozeUntil.
  QDeadlineTimer deadline(5000);
  while (state.snoozeUntil && !deadline.hasExpired()) QCoreApplication::processEvents();
  EXPECT_FALSE(state.snoozeUntil);
  EXPECT_EQ(state.snoozeUntilText(), "");
}

TEST_F(AppStateTest, NewSnoozeIsNotEndedByTheTimerOfTheOneItReplaced) {
  // The zero-hour timer would fire on the next event pass. The second snooze must survive 50 ms of
  // events and still end at 13:10 + 3 h = 16:10.
  state.snoozeFor(0);
  state.snoozeFor(3);
  processEventsFor(50);
  ASSERT_TRUE(state.snoozeUntil);
  EXPECT_EQ(state.snoozeUntilText(), "4:10 PM");
}

TEST_F(AppStateTest, EndTimeThatCannotBeComputedLeavesNoSnooze) {
  // Adding INT64_MAX hours to the clock cannot give a valid date, so nothing may be set.
  state.snoozeFor(INT64_MAX);
  EXPECT_FALSE(state.snoozeUntil);
  EXPECT_FALSE(state.snoozeTimer);
  EXPECT_EQ(state.snoozeUntilText(), "");
}

TEST_F(AppStateTest, SnoozeOfManyDaysIsTimedInDailySteps) {
  state.snoozeFor(24 * 40);  // 40 days: more than one timer interval can hold
  ASSERT_TRUE(state.snoozeTimer);
  EXPECT_TRUE(state.snoozeTimer->isActive());
  // 40 days is 3,456,000,000 ms, which is more than an int can hold (2,147,483,647), so the timer
  // runs in steps of one day, 86,400,000 ms.
  EXPECT_EQ(state.snoozeTimer->interval(), 24 * 3600 * 1000);
}

}  // namespace
