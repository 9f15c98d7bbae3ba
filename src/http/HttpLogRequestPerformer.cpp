/*
 * Posts log batches, handed in from any thread, to a network manager that lives on a thread of its
 * own. The constructor moves the manager onto that thread and starts it. perform queues each post
 * there, where the reply is bounded, hostname-checked and timed, and its finished handler reports
 * one outcome to `done` on that thread. The destructor deletes the manager on its own thread
 * before stopping the thread.
 */
#include "http/HttpLogRequestPerformer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

#include "http/AnswerBound.h"
#include "http/HttpExchange.h"
#include "http/TlsPolicy.h"
#include "http/TrustStore.h"
#include "records/ThreadEnd.h"

namespace kestro {

HttpLogRequestPerformer::HttpLogRequestPerformer(QUrl url, std::string userAgent,
                                                 std::chrono::milliseconds timeout)
    : url_(std::move(url)),
      timeout_(timeout),
      network_(new HttpExchangeManager(QByteArray::fromStdString(userAgent))) {
  thread_.setObjectName("WebLoggerNetwork");
  // The manager has no parent, so it can be moved; from here on its events and every queued post
  // run on thread_.
  network_->moveToThread(&thread_);
  thread_.start();
}

HttpLogRequestPerformer::~HttpLogRequestPerformer() {
  long threadId = 0;
  // Filled in on the network thread; the blocking call makes it safe to read once invokeMethod
  // returns.
  QMetaObject::invokeMethod(
      network_,
      [network = network_, &threadId] {
        threadId = kernelThreadId();
        delete network;
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  // The thread used TLS: its thread-local clean-up, which runs after wait() returns, ends here
  // too, before the TLS library's own clean-up can run as the process exits.
  waitForThreadEnd(threadId, std::chrono::seconds(5));
}

void HttpLogRequestPerformer::perform(std::vector<LogEntry> batch,
                                      std::function<void(std::optional<std::string> error)> done) {
  // Serialised on the caller's thread, so only bytes cross to the network thread.
  QByteArray body = QByteArray::fromStdString(batchJson(batch));
  // Blocks until the manager is deleted on the thread that owns it, so quit() only ends an idle
  // loop.
  QMetaObject::invokeMethod(
      network_,
      [network = network_, url = url_, timeout = timeout_, body = std::move(body),
       done = std::move(done)] {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // The logs tell of the network the client sees: the same TLS rules and trusted CAs as
        // the API clients.
        request.setSslConfiguration(TrustStore::sslConfiguration());
        AnswerBound::prepare(request);
        TlsPolicy::verifyHostName(request);
        QNetworkReply* reply = network->post(request, body);
        // Shared between the guard's callback and the finished handler, which may run in either
        // order.
        auto certificateRefusal = std::make_shared<std::string>();
        TlsPolicy::guardHostName(reply, [certificateRefusal](const std::string& reason) {
          *certificateRefusal = reason;
        });
        auto refusal = std::make_shared<std::string>();
        // Read only to be bounded and checked whole; let go with the reply.
        AnswerBound::guard(reply, AnswerBound::kServiceAnswer,
                           [refusal](const std::string& reason, const std::string& excerpt) {
                             *refusal = reason;
                             if (!excerpt.empty()) *refusal += "; it began: " + excerpt;
                           });
        auto timedOut = std::make_shared<bool>(false);
        // The timer's context is the reply, so it is dropped if the reply goes first. abort()
        // still ends in finished, and the flag tells that end apart from other errors.
        QTimer::singleShot(timeout, reply, [reply, timedOut] {
          *timedOut = true;
          reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply,
                         [reply, done, certificateRefusal, refusal, timedOut] {
                           // Refusals and the timeout are checked before reply->error(), whose own
                           // message would not name their reason.
                           if (!certificateRefusal->empty()) {
                             done("Server certificate refused: " + *certificateRefusal);
                           } else if (!refusal->empty()) {
                             done(*refusal);
                           } else if (*timedOut) {
                             done("The request timed out.");
                           } else if (reply->error() == QNetworkReply::NoError) {
                             done(std::nullopt);
                           } else {
                             done(reply->errorString().toStdString());
                           }
                           // deleteLater rather than delete, since the reply is still emitting
                           // finished.
                           reply->deleteLater();
                         });
      },
      Qt::QueuedConnection);
}

RequestPerformer HttpLogRequestPerformer::make(QUrl url, std::string userAgent,
                                               std::chrono::milliseconds timeout) {
  auto performer =
      std::make_shared<HttpLogRequestPerformer>(std::move(url), std::move(userAgent), timeout);
  // Each copy of the performer holds it, so the destructor runs when the last copy is dropped.
  return [performer](std::vector<LogEntry> batch,
                     std::function<void(std::optional<std::string>)> done) {
    performer->perform(std::move(batch), std::move(done));
  };
}

}  // namespace kestro
