#pragma once

#include <QUuid>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logging.h"

namespace kestro {

// One message as the web sink sends it.
struct LogEntry {
  Level level;
  double timestamp;  // milliseconds since 1970, fraction kept
  std::string message;
  QUuid sessionID;

  // {"severity":...,"timestamp":...,"message":...,"sessionName":...}, members in this order.
  std::string json() const;
};

// "ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"; system and process are sent as "INFO".
std::string_view severityText(Level level);
// A batch as a JSON array of its entries.
std::string batchJson(const std::vector<LogEntry>& batch);

struct BatchConfiguration {
  std::int64_t maxSize;
  std::chrono::milliseconds timeWindow;

  // 5 entries, 4 seconds.
  static BatchConfiguration standard() { return {5, std::chrono::seconds(4)}; }
};

// Sends one batch; calls `done` once, with none on success or the error's text, from any
// thread. Must be safe to call from several threads and for several batches at once.
using RequestPerformer = std::function<void(
    std::vector<LogEntry> batch, std::function<void(std::optional<std::string> error)> done)>;

// Gathers messages into batches by count or time window and hands each non-empty batch to the
// request performer. The windows keep a fixed rhythm on a timer thread of the sink's own; a batch
// that reaches maxSize is handed on at once from the thread that logged.
class WebLogger : public Logging {
public:
  WebLogger(QUuid sessionID, BatchConfiguration configuration, RequestPerformer performer);
  WebLogger(QUuid sessionID, RequestPerformer performer);
  ~WebLogger() override;

  QUuid sessionID() const { return sessionID_; }
  const BatchConfiguration& batchConfiguration() const { return configuration_; }

  // Starts one batching pipeline; entries logged before are lost.
  void configure() override;
  void log(const std::string& message, Level level) override;

private:
  class Pipeline;

  QUuid sessionID_;
  BatchConfiguration configuration_;
  RequestPerformer performer_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pipeline>> subscriptions_;
};

}  // namespace kestro
