/*
 * Escapes each message and hands it on according to the concurrency mode. A one-worker serial
 * queue passes it to every registered sink that accepts its level; in syncConcurrent mode that
 * worker instead posts one task per sink to a four-worker queue. The sink list is a const vector
 * behind a shared_ptr: changes build a new vector and swap the pointer under sinksMutex_, while
 * the logging queue iterates whatever snapshot it took. A manager must come from create(), which
 * makes it its helper loggers' delegate.
 */
#include "logging/LogManager.h"

#include <algorithm>
#include <cstdlib>

#include "logging/ApplicationEventBridge.h"
#include "logging/FileLogger.h"

namespace kestro {

namespace {
constexpr int kConcurrentWorkers = 4;
}

LogManager::LogManager()
    : serialLoggingQueue_(std::string(Constants::Queues::serial), 1,
                          [this](const std::string& message, Level level) {
                            logToMatchingLoggers(message, level);
                          }),
      loggers_(std::make_shared<const Sinks>()) {}

LogManager::~LogManager() {
  // Let the queued messages reach the sinks while the list and the loggers still exist.
  drain();
  // Reset here, before the members declared after it (loggers_ among them) are destroyed.
  concurrentLoggingQueue_.reset();
}

std::shared_ptr<LogManager> LogManager::create() {
  // init() cannot run in the constructor, because shared_from_this() works only once a shared_ptr
  // owns the object.
  std::shared_ptr<LogManager> manager(new LogManager);
  manager->init();
  return manager;
}

void LogManager::init() {
  applicationCallbackLogger_ = std::make_unique<ApplicationCallbackLogger>();
  applicationCallbackLogger_->addObservers(allApplicationCallbackTypes());
  ApplicationEventBridge::installOnApplication();
  metaInformationLogger_ = std::make_unique<MetaInformationLogger>();
  // Both helper loggers send their lines back through this manager's log().
  applicationCallbackLogger_->setDelegate(
      std::static_pointer_cast<ApplicationCallbackLoggerDelegate>(shared_from_this()));
  metaInformationLogger_->setDelegate(
      std::static_pointer_cast<MetaInformationLoggerDelegate>(shared_from_this()));
}

LogManager& LogManager::shared() {
  // Never destroyed; at exit the lines still queued are written out first.
  static std::shared_ptr<LogManager>* manager = [] {
    auto* held = new std::shared_ptr<LogManager>(create());
    std::atexit([] { shared().drain(); });
    return held;
  }();
  return **manager;
}

LogManager::Sinks LogManager::loggers() const {
  std::lock_guard lock(sinksMutex_);
  return *loggers_;
}

void LogManager::setLoggers(Sinks sinks) {
  // Built before locking, so the lock covers only the pointer swap; a reader's old snapshot stays
  // alive on its own.
  auto list = std::make_shared<const Sinks>(std::move(sinks));
  std::lock_guard lock(sinksMutex_);
  loggers_ = std::move(list);
}

bool LogManager::addIfNoneMatches(const std::shared_ptr<Logging>& sink,
                                  bool (*matches)(const Logging& registered)) {
  {
    // Test and append under one lock, so that two threads cannot both add the same type.
    std::lock_guard lock(sinksMutex_);
    // The test is add<T>()'s dynamic_cast, so a registered sink derived from T also refuses the
    // new one.
    const bool refused = std::any_of(loggers_->begin(), loggers_->end(),
                                     [&](const auto& registered) { return matches(*registered); });
    if (!refused) {
      // Runs while sinksMutex_ is held, so configure() must not call methods that lock it, such as
      // loggers(), or it deadlocks.
      sink->configure();
      // Never mutated in place, because the logging queue may be iterating the published vector.
      auto list = std::make_shared<Sinks>(*loggers_);
      list->push_back(sink);
      loggers_ = std::move(list);
      return true;
    }
  }
  // Logged without the lock: in the waiting modes the logging queue reads the list meanwhile.
  log(composeLogText("LogManager does not support having multiple logger of the same type, "
                     "such as two instances of FileLogger.",
                     __FILE__, "add(_:)", 78),
      Level::error);
  return false;
}

void LogManager::removeMatching(bool (*matches)(const Logging& registered)) {
  std::lock_guard lock(sinksMutex_);
  auto list = std::make_shared<Sinks>(*loggers_);
  std::erase_if(*list, [&](const auto& sink) { return matches(*sink); });
  loggers_ = std::move(list);
}

void LogManager::removeAllLoggers() {
  setLoggers({});
}

void LogManager::log(const std::string& message, Level level) {
  log(std::string(message), level);
}

void LogManager::log(std::string&& message, Level level) {
  message = escapedLogText(std::move(message));
  switch (loggingConcurrencyMode()) {
    case LoggingConcurrencyMode::syncSerial:
      // Capturing by reference holds only because postAndWait() returns after the task has run.
      serialLoggingQueue_.postAndWait([&] { logToMatchingLoggers(message, level); });
      break;
    case LoggingConcurrencyMode::asyncSerial: logAsyncSerial(std::move(message), level); break;
    case LoggingConcurrencyMode::syncConcurrent:
      std::call_once(concurrentOnce_, [this] {
        concurrentLoggingQueue_ = std::make_unique<TaskQueue>(
            std::string(Constants::Queues::concurrent), kConcurrentWorkers);
      });
      // Waits only until one task per sink is posted; the sinks then write on the concurrent
      // workers in no fixed order.
      serialLoggingQueue_.postAndWait([&] { logConcurrently(message, level); });
      break;
  }
}

void LogManager::logAsyncSerial(std::string message, Level level) {
  serialLoggingQueue_.postMessage(std::move(message), level);
}

std::shared_ptr<const LogManager::Sinks> LogManager::currentLoggers() const {
  std::lock_guard lock(sinksMutex_);
  return loggers_;
}

void LogManager::logToMatchingLoggers(const std::string& message, Level level) {
  // The list is read once; each sink's levels when its turn comes, which on this one queue is
  // the same as reading them all first.
  const auto all = currentLoggers();
  for (const auto& sink : *all) {
    // A sink removed after the snapshot was taken still receives this message.
    if (sink->accepts(level)) sink->log(message, level);
  }
}

void LogManager::logConcurrently(const std::string& message, Level level) {
  const auto all = currentLoggers();
  for (const auto& sink : *all) {
    if (!sink->accepts(level)) continue;
    // Captured by value, because this loop returns before the tasks run.
    concurrentLoggingQueue_->post([sink, message, level] { sink->log(message, level); });
  }
}

void LogManager::removeLogFiles() {
  // Queued behind the messages posted before it, so their lines are written before the files are
  // deleted.
  serialLoggingQueue_.post([this] {
    for (const auto& sink : loggers()) {
      if (auto file = std::dynamic_pointer_cast<FileLogger>(sink)) file->deleteAllLogFiles();
    }
  });
}

void LogManager::setApplicationCallbackLogger(ApplicationCallbackLogger::Callbacks callbacks,
                                              Level level) {
  applicationCallbackLogger_->setCallbacks(std::move(callbacks));
  applicationCallbackLogger_->setLevel(level);
}

void LogManager::setApplicationCallbackLogger(ApplicationCallbackLogger::Callbacks callbacks) {
  applicationCallbackLogger_->setCallbacks(std::move(callbacks));
}

void LogManager::setApplicationCallbackLogger(Level level) {
  applicationCallbackLogger_->setLevel(level);
}

void LogManager::logMetaInformation(std::vector<MetaInformationType> types, Level level) {
  metaInformationLogger_->log(std::move(types), level);
}

void LogManager::drain() {
  // An empty task: once it has run on the one-worker queue, every task posted before it has run
  // too.
  serialLoggingQueue_.postAndWait([] {});
}

std::string composeLogText(const std::string& message, std::string_view file,
                           std::string_view function, int line) {
  const auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string text;
  // Reserves 13 bytes for the separators plus at most 11 for an int line number.
  text.reserve(file.size() + function.size() + message.size() + 24);
  text += file;
  text += " - ";
  text += function;
  text += " - line ";
  text += std::to_string(line);
  text += ": ";
  text += message;
  return text;
}

namespace {

bool needsEscape(unsigned char c) {
  // 0xc2 and 0xe2 lead the C1 controls and U+2028/U+2029. Text holding them takes the slow path
  // even if the following bytes are harmless and are copied unchanged.
  return c < 0x20 || c == 0x7f || c == '\\' || c == 0xc2 || c == 0xe2;
}

// Writes text[i...] escaped, one piece per character: put(index of its first byte, piece).
template <class Put>
void escapeFrom(const std::string& text, std::size_t i, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < text.size(); ++i) {
    const std::size_t at = i;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // Doubled, so that an escape in the text cannot pass for one written here.
      put(at, "\\\\");
    } else if (c == '\n') {
      put(at, "\\n");
    } else if (c == '\r') {
      put(at, "\\r");
    } else if (c == '\t') {
      put(at, "\\t");
    } else if (c < 0x20 || c == 0x7f) {
      const char hex[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      put(at, std::string_view(hex, sizeof hex));
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, among them NEL, which some readers take for a line break.
      const auto next = static_cast<unsigned char>(text[++i]);
      const char hex[] = {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 0xf]};
      put(at, std::string_view(hex, sizeof hex));
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029, the line and paragraph separators: viewers break lines there too.
      put(at, text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      // Together with the loop's ++i, this consumes all three bytes.
      i += 2;
    } else {
      put(at, std::string_view(&text[i], 1));
    }
  }
}

}  // namespace

std::string escapedLogText(std::string text) {
  auto at = std::find_if(text.begin(), text.end(),
                         [](char c) { return needsEscape(static_cast<unsigned char>(c)); });
  // With nothing to escape, the string is returned as it came, without a copy.
  if (at == text.end()) return text;
  std::string out(text.begin(), at);
  out.reserve(text.size() + 16);
  escapeFrom(text, static_cast<std::size_t>(at - text.begin()),
             [&out](std::size_t, std::string_view piece) { out += piece; });
  return out;
}

std::string escapedLogText(const std::string& text, std::vector<std::size_t>& from) {
  // Sized first: the map is eight times the text, and growing it would copy it.
  std::size_t size = 0;
  // A first pass only counts the output bytes, so out and from are each allocated once.
  escapeFrom(text, 0, [&size](std::size_t, std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  from.clear();
  from.reserve(size);
  // Each byte of an escape maps to the same source index. For example, "a", newline, "b" gives the
  // bytes a, backslash, n, b with from = {0, 1, 1, 2}.
  escapeFrom(text, 0, [&](std::size_t at, std::string_view piece) {
    if (piece.size() == 1) {
      out.push_back(piece.front());
      from.push_back(at);
      return;
    }
    out += piece;
    from.insert(from.end(), piece.size(), at);
  });
  return out;
}

void log(const std::string& message, Level level, std::string_view file, std::string_view function,
         int line) {
  // Composed on the caller's thread; the manager then escapes and queues it.
  LogManager::shared().log(std::string(composeLogText(message, file, function, line)), level);
}

}  // namespace kestro
