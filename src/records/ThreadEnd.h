#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace kestro {

// When a thread of this process has ended entirely. A QThread's wait() returns once its run and
// its QThreadStorage clean-up are done, but the thread goes on to run its thread-local
// destructors (the TLS library frees its per-thread state there), and Qt's own HTTP thread is
// waited for at most five seconds on a clock that a preloaded clock shifter breaks. A process
// whose main returns meanwhile runs the TLS library's exit-time clean-up beside that thread.

// The calling thread's id as the kernel knows it.
long kernelThreadId();
// The ids of this process's threads whose name, as the kernel keeps it (the first 15 bytes), is
// the start of `name`.
std::vector<long> threadsNamed(std::string_view name);
// Waits until the thread `id` of this process has ended, its thread-local destructors included,
// looking every millisecond, about `bound` at most. False when it still runs then.
bool waitForThreadEnd(long id, std::chrono::milliseconds bound);

}  // namespace kestro
