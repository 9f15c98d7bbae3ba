#include "logging/TaskQueue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace kestro {

struct TaskQueue::Node {
  std::function<void()> work;
  std::string message;
  Level level = Level::info;
  Node* next = nullptr;
};

namespace {
thread_local const TaskQueue* currentQueue = nullptr;
constexpr auto kSpin = std::chrono::microseconds(200);

using Node = TaskQueue::Node;

// Spent nodes: the workers empty them and push them onto one lock-free stack, and a posting
// thread takes a few at a time into a small cache of its own, so that a log call seldom touches
// the stack. Bounded: a long message's buffer is not kept, a thread that stops logging parks at
// most kCachedNodes, and beyond kMaxSpare nodes on the stack the workers free what they are
// done with.
constexpr long kMaxSpare = 4096;
constexpr long kCachedNodes = TaskQueue::kCachedNodes;
constexpr std::size_t kKeptCapacity = 512;
std::atomic<Node*> spareNodes{nullptr};
std::atomic<long> spareCount{0};  // nodes on the stack and places reserved there
// One taker at a time, so that no node a taker walks leaves the stack meanwhile (pushes only
// add on top); a poster that finds another taking allocates rather than wait.
std::mutex takeMutex;

// Plain thread-local values stay usable until the thread ends, even while thread-local objects
// are destroyed (a log call from an exit handler still gets a node).
thread_local Node* cacheFirst = nullptr;
thread_local long cacheCount = 0;
thread_local bool cacheClosed = false;

// Keeps the emptied nodes on the stack as far as there is room; frees the rest.
void keepSpare(Node* first) {
  long count = 0;
  Node* last = nullptr;
  for (Node* node = first; node; node = node->next) {
    last = node;
    ++count;
  }
  long spare = spareCount.load(std::memory_order_relaxed);
  long kept;
  do {
    kept = std::clamp(kMaxSpare - spare, 0L, count);
  } while (!spareCount.compare_exchange_weak(spare, spare + kept, std::memory_order_relaxed));
  if (kept < count) {
    Node* rest = first;
    last = nullptr;
    for (long i = 0; i < kept; ++i) last = std::exchange(rest, rest->next);
    while (rest) delete std::exchange(rest, rest->next);
  }
  if (!last) return;
  Node* head = spareNodes.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!spareNodes.compare_exchange_weak(head, first, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// Takes up to kCachedNodes from the top of the stack into the thread's cache.
void fillCache() {
  std::unique_lock lock(takeMutex, std::try_to_lock);
  if (!lock) return;
  Node* first = spareNodes.load(std::memory_order_acquire);
  Node* last;
  long count;
  do {
    if (!first) return;
    last = first;
    count = 1;
    for (; count < kCachedNodes && last->next; ++count) last = last->next;
  } while (!spareNodes.compare_exchange_weak(first, last->next, std::memory_order_acquire,
                                             std::memory_order_acquire));
  last->next = nullptr;
  spareCount.fetch_sub(count, std::memory_order_relaxed);
  cacheFirst = first;
  cacheCount = count;
}

// Hands the thread's cache back to the stack when the thread ends.
struct CacheCloser {
  ~CacheCloser() {
    cacheClosed = true;
    cacheCount = 0;
    keepSpare(std::exchange(cacheFirst, nullptr));
  }
};

Node* newNode() {
  if (!cacheClosed) {
    static thread_local CacheCloser closer;
    (void)closer;
    if (!cacheFirst) fillCache();
    if (cacheFirst) {
      --cacheCount;
      Node* node = std::exchange(cacheFirst, cacheFirst->next);
      node->next = nullptr;
      return node;
    }
  }
  return new Node;
}

// Empties run nodes and keeps them for reuse.
void recycle(Node* first) {
  for (Node* node = first; node; node = node->next) {
    node->work = nullptr;
    if (node->message.capacity() > kKeptCapacity) {
      std::string().swap(node->message);
    } else {
      node->message.clear();
    }
  }
  keepSpare(first);
}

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
  // What was posted after the workers stopped is not run.
  for (Node* node = inbox_.exchange(nullptr); node;) delete std::exchange(node, node->next);
}

void TaskQueue::post(std::function<void()> task) {
  Node* node = newNode();
  node->work = std::move(task);
  push(node);
}

void TaskQueue::postMessage(std::string message, Level level) {
  Node* node = newNode();
  node->message = std::move(message);
  node->level = level;
  push(node);
}

void TaskQueue::push(Node* node) {
  Node* head = inbox_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!inbox_.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  // Sequentially consistent with the worker's count-then-look: either this sees a sleeper or
  // the sleeper sees this task. One poster wakes it; the others see the wake sent.
  if (sleeping_.load(std::memory_order_seq_cst) > 0 &&
      !wakeSent_.exchange(true, std::memory_order_seq_cst)) {
    // The sleeper holds the lock from its last look until it waits, so the notice cannot fall
    // between the two.
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
  }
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

long TaskQueue::spareNodes() {
  return spareCount.load(std::memory_order_relaxed);
}

long TaskQueue::cachedNodes() {
  return cacheCount;
}

bool TaskQueue::runsOnCurrentThread() const {
  return currentQueue == this;
}

// The inbox's chain reversed: oldest first.
static Node* oldestFirst(Node* newest, Node** last) {
  *last = newest;
  Node* oldest = nullptr;
  while (newest) {
    Node* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

Node* TaskQueue::take() {
  Node* last = nullptr;
  if (serial_) return oldestFirst(inbox_.exchange(nullptr, std::memory_order_acquire), &last);
  std::lock_guard lock(mutex_);
  if (Node* taken = oldestFirst(inbox_.exchange(nullptr, std::memory_order_acquire), &last)) {
    (pendingLast_ ? pendingLast_->next : pendingFirst_) = taken;
    pendingLast_ = last;
  }
  Node* first = pendingFirst_;
  if (!first) return nullptr;
  pendingFirst_ = std::exchange(first->next, nullptr);
  if (!pendingFirst_) {
    pendingLast_ = nullptr;
  } else if (sleeping_.load(std::memory_order_relaxed) > 0) {
    wake_.notify_one();  // the rest is for the others
  }
  return first;
}

bool TaskQueue::hasWork() const {
  return pendingFirst_ || inbox_.load(std::memory_order_seq_cst) != nullptr;
}

bool TaskQueue::waitForWork() {
  // Stay awake a little before sleeping: a caller that finds the worker asleep pays for waking
  // it, and log calls tend to come in bursts.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (inbox_.load(std::memory_order_acquire) == nullptr &&
         std::chrono::steady_clock::now() < until) {
    pause();
  }
  std::unique_lock lock(mutex_);
  // Counted asleep before the last look, and the wake flag cleared before every look (a wake may
  // find nothing left to do), so that a poster either is seen or sees this worker asleep.
  sleeping_.fetch_add(1, std::memory_order_seq_cst);
  bool work;
  for (;;) {
    wakeSent_.store(false, std::memory_order_seq_cst);
    work = hasWork();
    if (work || stopping_) break;
    wake_.wait(lock);
  }
  sleeping_.fetch_sub(1, std::memory_order_relaxed);
  wakeSent_.store(false, std::memory_order_relaxed);  // the next post may wake another worker
  return work;
}

void TaskQueue::run() {
  currentQueue = this;
  do {
    while (Node* batch = take()) {
      for (Node* node = batch; node; node = node->next) {
        if (node->work) {
          node->work();
        } else {
          onMessage_(node->message, node->level);
        }
      }
      recycle(batch);
    }
  } while (waitForWork());
}

}  // namespace kestro
