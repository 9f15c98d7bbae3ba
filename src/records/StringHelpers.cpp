/*
 * Implements the text helpers on Qt. UTF-8 input becomes a QString, is split into grapheme
 * clusters with QTextBoundaryFinder, and each cluster is compared in NFC. Byte-wise fast paths are
 * taken when both texts are pure ASCII. Trimming works on UCS-4 code points against its own
 * white-space set. randomHexString fills bytes from getrandom and prints them as lower-case hex.
 */
#include "records/StringHelpers.h"

#include <sys/random.h>

#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace kestro {

namespace {

// True for the empty text; any byte with the high bit set marks non-ASCII UTF-8.
bool isAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The characters of a text, each in composed canonical form so that equal means canonically
// equivalent.
// At most `limit` of them, so a prefix test reads no further than it needs.
QStringList characters(const QString& text, qsizetype limit = -1) {
  // Each span between two consecutive boundaries is one character. With limit -1 the list size
  // never equals it, so the whole text is split.
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1 && out.size() != limit;
       end = finder.toNextBoundary()) {
    if (end > start)
      out.push_back(text.mid(start, end - start).normalized(QString::NormalizationForm_C));
    start = end;
  }
  return out;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    // Besides the listed controls and separators, any Unicode space separator (category Zs), such
    // as U+00A0, counts.
    default: return QChar::category(c) == QChar::Separator_Space;
  }
}

QString trimmed(const QString& text) {
  // Code points rather than UTF-16 units, so a surrogate pair is tested as one character.
  const auto points = text.toUcs4();
  qsizetype begin = 0;
  qsizetype end = points.size();
  while (begin < end && isWhiteSpace(points[begin])) ++begin;
  while (end > begin && isWhiteSpace(points[end - 1])) --end;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + begin,
                           end - begin);
}

}  // namespace

bool starts(std::string_view text, std::string_view prefix) {
  // In ASCII the only character of two code points is CR LF.
  if (isAscii(text) && isAscii(prefix)) {
    if (prefix.size() > text.size() || text.substr(0, prefix.size()) != prefix) return false;
    // A prefix ending in CR fails when the text has LF right after it, since CR LF is one
    // character: "a\r" is no prefix of "a\r\nb".
    return prefix.empty() || prefix.size() == text.size() || prefix.back() != '\r' ||
           text[prefix.size()] != '\n';
  }
  const QStringList p = characters(fromUtf8(prefix));
  // The text is split only up to one character past the prefix's count, so a long text is not
  // segmented whole.
  const QStringList t = characters(fromUtf8(text), p.size() + 1);
  if (p.size() > t.size()) return false;
  for (qsizetype i = 0; i < p.size(); ++i)
    if (t[i] != p[i]) return false;
  return true;
}

bool equalsIgnoreCase(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  // Absent equals only absent.
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  // ASCII texts: equal length and equal bytes after folding A to Z.
  if (isAscii(*a) && isAscii(*b)) {
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (asciiLower((*a)[i]) != asciiLower((*b)[i])) return false;
    return true;
  }
  const QStringList ca = characters(fromUtf8(*a));
  const QStringList cb = characters(fromUtf8(*b));
  if (ca == cb) return true;
  // Unequal character counts never match; otherwise the joined NFC texts go to Qt's
  // case-insensitive comparison.
  if (ca.size() != cb.size()) return false;
  return ca.join(QString()).compare(cb.join(QString()), Qt::CaseInsensitive) == 0;
}

bool isBlank(std::optional<std::string_view> text) {
  return !text || trimmed(fromUtf8(*text)).isEmpty();
}

std::string trimmed(std::string_view text) {
  return trimmed(fromUtf8(text)).toStdString();
}

std::string normalizedServerUrl(std::string_view text) {
  QString url = trimmed(fromUtf8(text).toLower());
  if (url.isEmpty()) return {};
  // Any text beginning with "http", "https" included, gets no scheme added.
  if (!starts(url.toStdString(), "http")) url.prepend(QStringLiteral("https://"));
  const QStringList chars = characters(url);
  // Only one trailing slash goes. The last character is compared as a whole cluster, so a slash
  // carrying a combining mark stays.
  if (!chars.isEmpty() && chars.back() == QStringLiteral("/")) url.chop(1);
  return url.toStdString();
}

std::string randomHexString(std::size_t length) {
  if (length == 0) return {};
  // Odd lengths round up: length 5 takes 3 bytes, giving 6 digits, which are cut back to 5 at the
  // end.
  std::vector<std::uint8_t> bytes((length + 1) / 2);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop repeats until the
    // buffer is full.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the secure source there is no secret to make; never fall back to a weak one.
      throw std::runtime_error("randomHexString: getrandom failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    char buf[3];
    // Two zero-padded digits per byte: 0x0a gives "0a".
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  out.resize(length);
  return out;
}

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(characters(fromUtf8(text)).size());
}

}  // namespace kestro
