#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>
#include <functional>

namespace kestro::test {

// Runs the event loop until `done` holds or the timeout passes; gives the last value of done.
// Use it under ASSERT_TRUE / EXPECT_TRUE: Qt's QTRY_ macros report to QTest, not to GoogleTest,
// and a test using them passes when they time out.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(timeout.count());
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace kestro::test
