#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Level.h"

namespace kestro {

// A queue of tasks run by a fixed set of worker threads in enqueue order; with one worker it is
// a serial queue. A posting thread links the task into a lock-free inbox and wakes a worker only
// when one sleeps, once per sleep; a worker stays awake briefly before it sleeps. Spent task
// nodes, with their message buffers, go to a bounded pool that the posting threads take from, so
// a log call seldom allocates and never waits for a descheduled worker.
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

  // Spent task nodes kept for reuse, shared by every queue: the most a posting thread keeps in
  // a cache of its own, how many the shared pool holds now, and how many the calling thread's
  // cache holds now.
  static constexpr long kCachedNodes = 32;
  static long spareNodes();
  static long cachedNodes();

  struct Node;  // one posted task

private:
  void push(Node* node);
  // The next tasks to run, oldest first, linked: everything posted for a serial queue, the
  // oldest task otherwise. Null when there is none.
  Node* take();
  // Spins, then sleeps until there is work; false when the queue stops and is empty.
  bool waitForWork();
  bool hasWork() const;
  void run();

  std::string name_;
  const bool serial_;
  MessageHandler onMessage_;
  std::atomic<Node*> inbox_{nullptr};  // newest first
  std::atomic<int> sleeping_{0};
  std::atomic<bool> wakeSent_{false};
  std::mutex mutex_;  // the workers' side: the pending list, stopping_ and sleeping
  std::condition_variable wake_;
  Node* pendingFirst_ = nullptr;  // with several workers: taken from the inbox, oldest first
  Node* pendingLast_ = nullptr;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kestro
