#include "logging/TaskQueue.h"

#include <pthread.h>

#include <chrono>
#include <future>

namespace kestro {

namespace {
thread_local const TaskQueue* currentQueue = nullptr;
constexpr auto kSpin = std::chrono::microseconds(200);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

TaskQueue::TaskQueue(std::string name, int workers, MessageHandler onMessage)
    : name_(std::move(name)), serial_(workers == 1), onMessage_(std::move(onMessage)) {
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { run(); });
    // Thread names are limited to 15 characters.
    pthread_setname_np(workers_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void TaskQueue::post(std::function<void()> task) {
  push({std::move(task), {}, Level::info});
}

void TaskQueue::postMessage(std::string message, Level level) {
  push({nullptr, std::move(message), level});
}

void TaskQueue::push(Task task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) wake_.notify_one();
}

void TaskQueue::postAndWait(std::function<void()> task) {
  if (runsOnCurrentThread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool TaskQueue::runsOnCurrentThread() const {
  return currentQueue == this;
}

void TaskQueue::run() {
  currentQueue = this;
  std::deque<Task> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      // Stay awake a little before sleeping: a caller that finds the worker asleep pays for
      // waking it, and log calls tend to come in bursts.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        pause();
      }
      lock.lock();
      if (!tasks_.empty() || stopping_) continue;
      ++sleeping_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --sleeping_;
      continue;
    }
    // A serial queue takes everything queued at once, so that callers rarely meet the worker
    // on the lock; the order stays the enqueue order.
    if (serial_) {
      batch.swap(tasks_);
    } else {
      batch.push_back(std::move(tasks_.front()));
      tasks_.pop_front();
    }
    queued_.store(tasks_.size(), std::memory_order_release);
    lock.unlock();
    for (auto& task : batch) {
      if (task.work) {
        task.work();
      } else {
        onMessage_(task.message, task.level);
      }
    }
    batch.clear();
    lock.lock();
  }
}

}  // namespace kestro
