#include "logging/AnswerBound.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <memory>

namespace kestro::AnswerBound {

std::string sizeText(std::int64_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string excerpt(const std::string& body, std::size_t length) {
  const bool cut = body.size() > length;
  QString text = QString::fromUtf8(body.data(), static_cast<qsizetype>(cut ? length : body.size()));
  // A character cut in two at the end shows as one replacement character: drop it.
  if (cut && text.endsWith(QChar::ReplacementCharacter)) text.chop(1);
  for (QChar& c : text) {
    if (c.category() == QChar::Other_Control) c = u' ';
  }
  return text.toStdString() + (cut ? "…" : "");
}

void prepare(QNetworkRequest& request, std::int64_t limit) {
  request.setDecompressedSafetyCheckThreshold(limit);
}

void guard(QNetworkReply* reply, std::int64_t limit,
           std::function<void(const std::string& reason, const std::string& excerpt)> exceeded) {
  auto stopped = std::make_shared<bool>(false);
  auto check = [reply, limit, stopped, exceeded](std::int64_t arrived) {
    if (*stopped || arrived <= limit) return;
    *stopped = true;
    const QByteArray start = reply->peek(512);
    exceeded("answer larger than " + sizeText(limit) + "; transfer stopped",
             excerpt(start.toStdString()));
    reply->abort();
  };
  // What waits to be read and what the progress counts, both after Qt's decoding of a compressed
  // answer: whichever first passes the bound ends the call, once.
  QObject::connect(reply, &QNetworkReply::readyRead, reply,
                   [reply, check] { check(reply->bytesAvailable()); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [check](qint64 received, qint64) { check(received); });
  // A compressed answer that decodes past the bound at a high ratio: Qt decodes all that arrived
  // before it says anything, and its own check (see prepare()) fails the reply first, keeping
  // nothing of the body. Qt then never finishes the reply, and aborting it would be a second
  // error, which Qt refuses with a warning: the call ends here instead, and the reply's deletion
  // by its owner stops the transfer. Qt fails an answer that does not decode the same way.
  auto undecoded = [reply, limit, stopped, exceeded](QNetworkReply::NetworkError error) {
    // Qt names an unknown error status this way too, and then finishes the reply itself.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (*stopped || error != QNetworkReply::UnknownContentError || reply->isFinished() ||
        !status.isValid() || status.toInt() >= 400) {
      return;
    }
    *stopped = true;
    exceeded("answer larger than " + sizeText(limit) +
                 " once decoded, or not decodable; transfer stopped",
             excerpt(reply->peek(512).toStdString()));
    QMetaObject::invokeMethod(
        reply,
        [reply] {
          // A body that had all arrived: Qt finished the reply by itself.
          if (reply->isFinished()) return;
          emit reply->finished();
          // Should Qt still finish the reply before it is deleted, that is no second answer.
          QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
        },
        Qt::QueuedConnection);
  };
  QObject::connect(reply, &QNetworkReply::errorOccurred, reply, undecoded);
}

}  // namespace kestro::AnswerBound
