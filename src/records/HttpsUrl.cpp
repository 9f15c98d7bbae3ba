#include "records/HttpsUrl.h"

#include <vector>

namespace kestro {

bool isHttpsUrl(const QUrl& url) {
  // QUrl keeps the scheme in lower case, so "HTTPS" counts as well.
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

std::optional<std::string> beyondServerAddress(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::string("no host");
  std::vector<std::string> parts;
  // Even an empty one: "https://@host" is no server address either.
  if (url.authority(QUrl::FullyEncoded).contains('@'))
    parts.emplace_back("a user name or password");
  if (!url.path().isEmpty()) parts.push_back("a path (" + url.path().toStdString() + ")");
  if (url.hasQuery()) parts.push_back("a query (?" + url.query().toStdString() + ")");
  if (url.hasFragment()) parts.push_back("a fragment (#" + url.fragment().toStdString() + ")");
  if (parts.empty()) return std::nullopt;
  std::string told = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    told += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return told;
}

std::string percentEncoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

}  // namespace kestro
