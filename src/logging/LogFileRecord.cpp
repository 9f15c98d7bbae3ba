/*
 * Reads log-file text back into records. Each marker starts one record, and the text up to the
 * next marker is split at its first "]" into header and body. Positions are counted in grapheme
 * clusters. Text before the first marker is dropped.
 */
#include "logging/LogFileRecord.h"

#include <QString>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace kestro {

bool isValidUtf8(const char* data, std::size_t size) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(data, static_cast<qsizetype>(size)));
  // Decodes the whole buffer only to learn whether any sequence was invalid.
  return !decoder.hasError();
}

namespace {
// One record of the text between two markers. Positions count user-perceived characters.
LogFileRecord recordOf(const QString& piece) {
  std::vector<std::pair<qsizetype, qsizetype>> characters;  // start, length
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece);
  qsizetype start = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    if (end > start) characters.emplace_back(start, end - start);
    start = end;
  }
  // With no "]", close stays at the count: the header becomes the whole piece plus "]", and the
  // body stays empty.
  std::size_t close = characters.size();
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (piece.mid(characters[i].first, characters[i].second) == QLatin1String("]")) {
      close = i;
      break;
    }
  }
  auto text = [&](std::size_t from, std::size_t to) {
    if (from >= to) return QString();
    const qsizetype begin = characters[from].first;
    const qsizetype end = to < characters.size() ? characters[to].first : piece.size();
    return piece.mid(begin, end - begin);
  };
  LogFileRecord record;
  // Character 0 and the one character after "]" are skipped. For example, " [info t] hi\n" gives
  // header "[info t]" and body "hi\n".
  record.header = (text(1, close) + "]").toStdString();
  if (close < characters.size()) record.body = text(close + 2, characters.size()).toStdString();
  return record;
}
}  // namespace

std::vector<LogFileRecord> logFileRecords(const std::string& utf8) {
  const QString text = QString::fromUtf8(utf8);
  const QString marker = QStringLiteral("[Plume-Logger]");
  std::vector<LogFileRecord> records;
  qsizetype at = text.indexOf(marker);
  while (at >= 0) {
    const qsizetype from = at + marker.size();
    const qsizetype next = text.indexOf(marker, from);
    // mid() with -1 takes the rest, so the last record runs to the end of the text.
    records.push_back(recordOf(text.mid(from, next < 0 ? -1 : next - from)));
    at = next;
  }
  return records;
}

}  // namespace kestro
