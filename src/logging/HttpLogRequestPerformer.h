#pragma once

#include <QThread>
#include <QUrl>
#include <memory>

#include "logging/WebLogger.h"

class QNetworkAccessManager;

namespace kestro {

// Posts each batch as JSON to a log server with Qt Network. The network manager lives on a
// thread of its own with an event loop, so batches may be handed in from any thread.
class HttpLogRequestPerformer {
public:
  explicit HttpLogRequestPerformer(QUrl url);
  // Must not run on the performer's own thread.
  ~HttpLogRequestPerformer();
  HttpLogRequestPerformer(const HttpLogRequestPerformer&) = delete;
  HttpLogRequestPerformer& operator=(const HttpLogRequestPerformer&) = delete;

  void perform(std::vector<LogEntry> batch,
               std::function<void(std::optional<std::string> error)> done);

  // A request performer for the web sink that keeps this performer alive.
  static RequestPerformer make(QUrl url);

private:
  QUrl url_;
  QThread thread_;
  QNetworkAccessManager* network_;
};

}  // namespace kestro
