#include "records/ThreadEnd.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QThread>
#include <atomic>
#include <memory>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A thread-local object whose destructor runs as the thread ends, as the TLS library's
// per-thread clean-up does: QThread's wait() returns before it has run, waitForThreadEnd only
// after. It holds on until the test has looked (five seconds at most).
struct EndsLate {
  std::atomic<bool>* looked = nullptr;
  std::atomic<bool>* ended = nullptr;
  ~EndsLate() {
    for (int i = 0; i < 5000 && looked && !looked->load(); ++i) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
    if (ended) ended->store(true);
  }
};

TEST(ThreadEndTest, AThreadHasEndedOnlyOnceItsThreadLocalCleanUpHasRun) {
  std::atomic<bool> looked{false};
  std::atomic<bool> ended{false};
  std::atomic<long> id{0};
  std::unique_ptr<QThread> thread(QThread::create([&] {
    static thread_local EndsLate late;
    late.looked = &looked;
    late.ended = &ended;
    id = kernelThreadId();
  }));
  thread->start();
  ASSERT_TRUE(thread->wait());
  EXPECT_FALSE(ended.load());
  looked = true;
  ASSERT_NE(id.load(), 0);
  EXPECT_TRUE(waitForThreadEnd(id, 5s));
  EXPECT_TRUE(ended.load());
}

TEST(ThreadEndTest, ThreadsAreFoundByTheNameTheKernelKeeps) {
  std::atomic<bool> release{false};
  std::atomic<long> id{0};
  std::unique_ptr<QThread> thread(QThread::create([&] {
    id = kernelThreadId();
    while (!release) QThread::msleep(5);
  }));
  thread->setObjectName("ThreadEndTest worker of a long name");
  thread->start();
  while (id.load() == 0) QThread::msleep(5);
  EXPECT_EQ(threadsNamed("ThreadEndTest worker of a long name"), std::vector<long>{id.load()});
  EXPECT_TRUE(threadsNamed("ThreadEndTest_worker").empty());
  release = true;
  ASSERT_TRUE(thread->wait());
  EXPECT_TRUE(waitForThreadEnd(id, 5s));
  EXPECT_TRUE(threadsNamed("ThreadEndTest worker of a long name").empty());
  EXPECT_FALSE(waitForThreadEnd(kernelThreadId(), 20ms));
}

}  // namespace
}  // namespace kestro
