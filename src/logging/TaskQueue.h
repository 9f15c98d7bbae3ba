#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

// A queue of tasks run by a fixed set of worker threads in enqueue order; with one worker it is
// a serial queue. The enqueuing side takes one short lock and wakes a worker only when one
// sleeps, so a burst of log calls costs the callers no system call.
class TaskQueue {
public:
  TaskQueue(std::string name, int workers);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void post(std::function<void()> task);
  // Runs the task on the queue and returns once it has run. Called from one of the queue's own
  // workers it runs the task at once, since waiting would wait for itself.
  void postAndWait(std::function<void()> task);
  bool runsOnCurrentThread() const;

private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestro
