/*
 * Turns log messages into JSON entries and batches them for the request performer. WebLogger::log
 * stamps each message with wall-clock milliseconds and the session and sends it to every Pipeline
 * made by configure(). Each pipeline buffers under its own mutex: a full buffer is handed on from
 * the logging thread, and its timer thread hands on whatever has gathered at each window's end. A
 * shared alive flag makes hand() drop batches once the WebLogger's destructor has begun, and send
 * errors are printed to stdout.
 */
#include "logging/WebLogger.h"

#include <QString>
#include <charconv>
#include <cstdio>

#include "logging/LogFileRecord.h"
#include "logging/LogManager.h"

namespace kestro {

namespace {
void appendJsonString(std::string& out, std::string_view text) {
  // A JSON body must be UTF-8: stray bytes in a message would make the server refuse the batch.
  std::string replaced;
  if (!isValidUtf8(text.data(), text.size())) {
    replaced =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString();
    text = replaced;
  }
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Flushed after each line, so that a failure report shows at once.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

std::string_view severityText(Level level) {
  return level == Level::system || level == Level::process ? "INFO" : levelText(level);
}

std::string LogEntry::json() const {
  std::string out = "{\"severity\":";
  appendJsonString(out, severityText(level));
  out += ",\"timestamp\":";
  char number[64];
  // to_chars writes the shortest text that reads back as the same double, so the fraction of a
  // millisecond is kept.
  auto result = std::to_chars(number, number + sizeof number, timestamp);
  out.append(number, result.ptr);
  out += ",\"message\":";
  appendJsonString(out, message);
  out += ",\"sessionName\":";
  appendJsonString(out, sessionID.toString(QUuid::WithoutBraces).toUpper().toStdString());
  out += '}';
  return out;
}

// Entries are joined by commas; an empty batch gives "[]".
std::string batchJson(const std::vector<LogEntry>& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += batch[i].json();
  }
  return out + "]";
}

// One batching pipeline: a buffer, handed on when full or when its window ends.
class WebLogger::Pipeline {
public:
  // Members start in declaration order and timer_ is last, so the timer thread starts only after
  // the mutex, buffer and flag it uses exist.
  Pipeline(BatchConfiguration configuration, RequestPerformer performer,
           std::shared_ptr<std::atomic<bool>> sinkAlive)
      : configuration_(configuration),
        performer_(std::move(performer)),
        sinkAlive_(std::move(sinkAlive)),
        timer_([this] { run(); }) {}

  // Entries still in the buffer when the pipeline stops are dropped, not handed on.
  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    timer_.join();
  }

  // With maxSize 5, the fifth entry swaps all five out under the lock and hands them on after the
  // lock is released, leaving the buffer empty.
  void send(LogEntry entry) {
    std::vector<LogEntry> full;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      buffer_.push_back(std::move(entry));
      if (static_cast<std::int64_t>(buffer_.size()) < configuration_.maxSize) return;
      full.swap(buffer_);
    }
    hand(std::move(full));
  }

private:
  // windowEnd advances by a fixed step from the start, not from the time of the last hand-off:
  // with 4 seconds, checks fall at 4, 8, 12 s whatever full batches went in between; wait_until
  // yields true only once stopping_ is set.
  void run() {
    std::unique_lock lock(mutex_);
    auto windowEnd = std::chrono::steady_clock::now() + configuration_.timeWindow;
    while (!stopping_) {
      if (wake_.wait_until(lock, windowEnd, [this] { return stopping_; })) break;
      windowEnd += configuration_.timeWindow;
      if (buffer_.empty()) continue;
      std::vector<LogEntry> batch;
      batch.swap(buffer_);
      lock.unlock();
      hand(std::move(batch));
      lock.lock();
    }
  }

  void hand(std::vector<LogEntry> batch) {
    if (batch.empty()) return;
    // The flag is cleared when the WebLogger's destructor begins; a batch reaching here after that
    // is reported and dropped.
    if (!sinkAlive_->load()) {
      printLine("WebLogger is nil while trying to reach it within a closure!");
      return;
    }
    performer_(std::move(batch), [](std::optional<std::string> error) {
      // The error may quote the server (an excerpt of its answer): escaped as in the log.
      if (error) {
        printLine("[WebLogger] Failing to send logs to a server with error: " +
                  escapedLogText(*error) + "!");
      }
    });
  }

  BatchConfiguration configuration_;
  RequestPerformer performer_;
  std::shared_ptr<std::atomic<bool>> sinkAlive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<LogEntry> buffer_;
  bool stopping_ = false;
  std::thread timer_;
};

WebLogger::WebLogger(QUuid sessionID, BatchConfiguration configuration, RequestPerformer performer)
    : sessionID_(sessionID),
      configuration_(configuration),
      performer_(std::move(performer)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

WebLogger::WebLogger(QUuid sessionID, RequestPerformer performer)
    : WebLogger(sessionID, BatchConfiguration::standard(), std::move(performer)) {}

// The flag is cleared first, so a timer thread finishing a window drops its batch; clearing the
// list destroys each pipeline, which joins its timer thread.
WebLogger::~WebLogger() {
  alive_->store(false);
  std::lock_guard lock(mutex_);
  subscriptions_.clear();
}

// Each call adds another pipeline; after two calls every later message is sent through both.
void WebLogger::configure() {
  auto pipeline = std::make_unique<Pipeline>(configuration_, performer_, alive_);
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(std::move(pipeline));
}

// The timestamp is taken before the lock, and every pipeline gets the same entry; with no pipeline
// configured the message goes nowhere.
void WebLogger::log(const std::string& message, Level level) {
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mutex_);
  // send() may hand a full batch to the performer while this mutex is held, so other log calls
  // wait until the performer returns.
  for (const auto& pipeline : subscriptions_) pipeline->send({level, now, message, sessionID_});
}

}  // namespace kestro
