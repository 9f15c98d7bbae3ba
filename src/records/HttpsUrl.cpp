#include "records/HttpsUrl.h"

namespace kestro {

bool isHttpsUrl(const QUrl& url) {
  // QUrl keeps the scheme in lower case, so "HTTPS" counts as well.
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

std::string percentEncoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace kestro
