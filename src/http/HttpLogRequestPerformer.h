#pragma once

#include <QThread>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>

#include "http/AnswerBound.h"
#include "logging/WebLogger.h"

class QNetworkAccessManager;

namespace kestro {

// Posts each batch as JSON to a log server through an HttpExchangeManager, which bounds its
// answers as the API calls' are. The network manager lives on a thread of its own with an event
// loop, so batches may be handed in from any thread. Its manager names the client by `userAgent`
// on every post, as the API calls' does (userAgentHeader()). A post that has no whole answer within
// `timeout` fails as timed out.
class HttpLogRequestPerformer {
public:
  HttpLogRequestPerformer(QUrl url, std::string userAgent,
                          std::chrono::milliseconds timeout = AnswerBound::kTimeout);
  // Must not run on the performer's own thread. Returns once the network manager is gone and its
  // thread has ended entirely.
  ~HttpLogRequestPerformer();
  HttpLogRequestPerformer(const HttpLogRequestPerformer&) = delete;
  HttpLogRequestPerformer& operator=(const HttpLogRequestPerformer&) = delete;

  void perform(std::vector<LogEntry> batch,
               std::function<void(std::optional<std::string> error)> done);

  // A request performer for the web sink that keeps this performer alive.
  static RequestPerformer make(QUrl url, std::string userAgent,
                               std::chrono::milliseconds timeout = AnswerBound::kTimeout);

private:
  QUrl url_;
  std::chrono::milliseconds timeout_;
  QThread thread_;
  QNetworkAccessManager* network_;
};

}  // namespace kestro
