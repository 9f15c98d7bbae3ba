#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Level.h"

namespace kestro {

// A queue of tasks run by a fixed set of worker threads in enqueue order; with one worker it is
// a serial queue. The enqueuing side takes one short lock and wakes a worker only when one
// sleeps, and a worker stays awake briefly before it sleeps, so a burst of log calls costs the
// callers no system call.
class TaskQueue {
public:
  using MessageHandler = std::function<void(const std::string& message, Level level)>;

  // `onMessage` handles what postMessage() enqueues.
  TaskQueue(std::string name, int workers, MessageHandler onMessage = nullptr);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void post(std::function<void()> task);
  // Enqueues one message for the message handler, without wrapping it in a function object.
  void postMessage(std::string message, Level level);
  // Runs the task on the queue and returns once it has run. Called from one of the queue's own
  // workers it runs the task at once, since waiting would wait for itself.
  void postAndWait(std::function<void()> task);
  bool runsOnCurrentThread() const;

private:
  struct Task {
    std::function<void()> work;
    std::string message;
    Level level = Level::info;
  };
  void push(Task task);
  void run();

  std::string name_;
  const bool serial_;
  std::mutex mutex_;
  std::condition_variable wake_;
  MessageHandler onMessage_;
  std::deque<Task> tasks_;
  std::atomic<std::size_t> queued_{0};
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestro
