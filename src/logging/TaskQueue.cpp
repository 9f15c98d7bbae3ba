#include "logging/TaskQueue.h"

#include <pthread.h>

#include <future>

namespace kestro {

namespace {
thread_local const TaskQueue* currentQueue = nullptr;
}

TaskQueue::TaskQueue(std::string name, int workers) : name_(std::move(name)) {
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
  bool wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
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
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++sleeping_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --sleeping_;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kestro
