#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoggingTestSupport.h"
#include "logging/TaskQueue.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Posters that pause longer than the worker stays awake, so that the worker falls asleep again
// and again while several threads post: every post must still be handled, in each poster's
// order, without a drain to wake the worker.
TEST(TaskQueueTest, PostersThatPauseWakeTheWorkerAndKeepTheirOrder) {
  constexpr int kThreads = 4, kMessages = 4000;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> handled{0};
  TaskQueue queue("test-queue", 1, [&](const std::string& message, Level) {
    std::lock_guard lock(mutex);
    seen.push_back(message);
    handled.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kMessages; ++i) {
        queue.postMessage(std::to_string(t) + ":" + std::to_string(i), Level::info);
        if (i % 32 == t) std::this_thread::sleep_for(300us);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(test::waitUntil([&] { return handled.load() == kThreads * kMessages; }, 10s))
      << "handled " << handled.load() << " of " << kThreads * kMessages;
  std::lock_guard lock(mutex);
  std::map<int, int> next;
  for (const auto& m : seen) {
    const int t = std::stoi(m.substr(0, 1));
    EXPECT_EQ(std::stoi(m.substr(2)), next[t]++) << m;
  }
}

TEST(TaskQueueTest, SeveralWorkersRunEveryTaskOnce) {
  constexpr int kThreads = 3, kTasks = 300;
  std::atomic<int> ran{0};
  TaskQueue queue("test-concurrent", 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTasks; ++i) {
        queue.post([&] { ran.fetch_add(1); });
        if (i % 16 == 0) std::this_thread::sleep_for(400us);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(test::waitUntil([&] { return ran.load() == kThreads * kTasks; }, 10s))
      << "ran " << ran.load() << " of " << kThreads * kTasks;
  queue.postAndWait([] {});
  EXPECT_EQ(ran.load(), kThreads * kTasks);
}

// Holds the queue's worker, once it has recycled everything posted before, until release().
struct WorkerHold {
  explicit WorkerHold(TaskQueue& queue) : queue(queue) {
    queue.post([this] {
      holding.count_down();
      released.wait();
    });
    holding.wait();
  }
  void release() {
    released.count_down();
    queue.postAndWait([] {});
  }
  TaskQueue& queue;
  std::latch holding{1}, released{1};
};

// Threads that log a burst from pooled nodes and then stop: each keeps no more than its small
// cache, and a later poster takes the rest from the pool instead of allocating.
TEST(TaskQueueTest, ThreadsThatStopLoggingKeepFewNodesForLaterPosters) {
  constexpr int kThreads = 4, kBurst = 1000;
  TaskQueue queue("test-pool", 1, [](const std::string&, Level) {});
  std::latch posted(kThreads), pooled(1), stopped(kThreads), mayExit(1);
  std::vector<long> parked(kThreads, -1);
  std::vector<std::thread> threads;
  // A first burst while the worker holds on: all its nodes at once, which then fill the pool.
  WorkerHold fill(queue);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBurst; ++i) queue.postMessage("fill", Level::info);
      posted.count_down();
      pooled.wait();
      for (int i = 0; i < kBurst; ++i) queue.postMessage("burst", Level::info);
      // Once the second wait has run, the batches before the first are recycled.
      queue.postAndWait([] {});
      queue.postAndWait([] {});
      parked[t] = TaskQueue::cachedNodes();
      stopped.count_down();
      mayExit.wait();
    });
  }
  posted.wait();
  fill.release();
  WorkerHold(queue).release();
  pooled.count_down();
  stopped.wait();
  for (int t = 0; t < kThreads; ++t) EXPECT_LE(parked[t], TaskQueue::kCachedNodes) << t;

  // With the worker held, the later burst's nodes can only come from the pool or be new.
  WorkerHold held(queue);
  const long before = TaskQueue::spareNodes();
  std::thread later([&] {
    for (int i = 0; i < kBurst; ++i) queue.postMessage("later", Level::info);
  });
  later.join();
  const long taken = before - TaskQueue::spareNodes();
  held.release();
  EXPECT_GE(taken, kBurst);
  EXPECT_LE(taken, kBurst + TaskQueue::kCachedNodes);

  mayExit.count_down();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kestro
