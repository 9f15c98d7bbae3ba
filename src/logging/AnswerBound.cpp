#include "logging/AnswerBound.h"

#include <QNetworkReply>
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

void guard(QNetworkReply* reply, std::int64_t limit,
           std::function<void(const std::string& reason, const std::string& excerpt)> exceeded) {
  auto stopped = std::make_shared<bool>(false);
  auto check = [reply, limit, stopped, exceeded = std::move(exceeded)](std::int64_t arrived) {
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
}

}  // namespace kestro::AnswerBound
