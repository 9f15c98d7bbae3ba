#include "http/AnswerBound.h"

#include <zlib.h>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <algorithm>
#include <optional>

namespace kestro::AnswerBound {

namespace {

enum class Coding { identity, gzip, deflate };

const char* name(Coding coding) {
  return coding == Coding::gzip ? "gzip" : coding == Coding::deflate ? "deflate" : "identity";
}

// The coding a Content-Encoding names, or none when it names one the client did not offer.
std::optional<Coding> codingOf(const QByteArray& header) {
  std::optional<Coding> found = Coding::identity;
  for (const QByteArray& part : header.split(',')) {
    const QByteArray coding = part.trimmed().toLower();
    if (coding.isEmpty() || coding == "identity") continue;
    // One coding only: the client offered no way to stack them.
    if (found != Coding::identity) return std::nullopt;
    if (coding == "gzip" || coding == "x-gzip") {
      found = Coding::gzip;
    } else if (coding == "deflate") {
      found = Coding::deflate;
    } else {
      return std::nullopt;
    }
  }
  return found;
}

// Makes room in `text` for `more` bytes: doubling as strings do, but never past the most a body
// of this bound holds, so that the last growth does not take twice the bound.
void grow(std::string& text, std::size_t more, std::int64_t limit) {
  const std::size_t needed = text.size() + more;
  if (needed <= text.capacity()) return;
  const auto most = static_cast<std::size_t>(limit + kPiece);
  const std::size_t next = std::max(needed, 2 * text.capacity());
  // Near the bound, straight to the most: no copy of a full body to a little more.
  text.reserve(next + kPiece > static_cast<std::size_t>(limit) ? std::max(needed, most) : next);
}

}  // namespace

// Inflates a gzip or deflate body piece by piece, never more than kPiece at a time.
class Decoder::Inflater {
public:
  explicit Inflater(Coding coding) : coding_(coding) {}
  ~Inflater() {
    if (open_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes `data` onto `out` until it is all decoded or `out` holds more than `limit`. Returns
  // why not when it is not of this coding, else the empty text.
  std::string feed(const char* data, std::size_t size, std::string& out, std::int64_t limit) {
    if (!open_) {
      // The first two bytes tell a zlib or gzip header from the raw deflate some servers send.
      head_.append(data, size);
      if (head_.size() < 2) return {};
      const auto b0 = static_cast<unsigned char>(head_[0]);
      const auto b1 = static_cast<unsigned char>(head_[1]);
      const bool zlib = (b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0;
      const bool gzip = b0 == 0x1f && b1 == 0x8b;
      const bool raw = coding_ == Coding::deflate && !zlib && !gzip;
      // 15 + 32: either header, found by zlib itself.
      if (inflateInit2(&stream_, raw ? -15 : 15 + 32) != Z_OK) {
        return std::string("not decodable as ") + name(coding_) + ": the decoder did not start";
      }
      open_ = true;
      const std::string head = std::move(head_);
      head_.clear();
      return inflateInto(head.data(), head.size(), out, limit);
    }
    return inflateInto(data, size, out, limit);
  }

  // Whether what was fed ends where a stream does.
  bool complete() const { return open_ ? !midStream_ : head_.empty(); }
  Coding coding() const { return coding_; }

private:
  std::string inflateInto(const char* data, std::size_t size, std::string& out,
                          std::int64_t limit) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    while (static_cast<std::int64_t>(out.size()) <= limit) {
      const std::size_t before = out.size();
      grow(out, kPiece, limit);
      out.resize(before + kPiece);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = static_cast<uInt>(kPiece);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      out.resize(before + kPiece - stream_.avail_out);
      if (result == Z_STREAM_END) {
        // Members in a row decode as their texts in a row.
        midStream_ = false;
        inflateReset(&stream_);
        if (stream_.avail_in == 0) return {};
        continue;
      }
      if (result == Z_BUF_ERROR) return {};  // all taken; more to come
      if (result != Z_OK) {
        return std::string("not decodable as ") + name(coding_) + ": " +
               (stream_.msg != nullptr ? stream_.msg : zError(result));
      }
      midStream_ = true;
      if (stream_.avail_in == 0 && stream_.avail_out > 0) return {};
    }
    return {};
  }

  Coding coding_;
  z_stream stream_{};
  bool open_ = false;
  bool midStream_ = false;
  std::string head_;  // the first bytes, until there are two
};

Decoder::Decoder(const std::string& contentEncoding, std::int64_t limit) : limit_(limit) {
  const auto coding = codingOf(QByteArray::fromStdString(contentEncoding));
  if (!coding) {
    refusal_ = "answer in an encoding the client does not decode (Content-Encoding: " +
               excerpt(contentEncoding, 40) + ")";
  } else if (*coding != Coding::identity) {
    inflater_ = std::make_unique<Inflater>(*coding);
  }
}

Decoder::~Decoder() = default;

std::string Decoder::take(const char* data, std::size_t size, std::string& out) {
  if (!refusal_.empty()) return refusal_;
  if (inflater_) {
    std::string why = inflater_->feed(data, size, out, limit_);
    if (!why.empty()) return "answer " + why;
  } else {
    grow(out, size, limit_);
    out.append(data, size);
  }
  if (static_cast<std::int64_t>(out.size()) > limit_) {
    return "answer larger than " + sizeText(limit_) + (inflater_ ? " once decoded" : "");
  }
  return {};
}

std::string Decoder::end() const {
  if (!inflater_ || inflater_->complete()) return {};
  return std::string("answer cut short: it ends inside its ") + name(inflater_->coding()) + " data";
}

namespace {

// Why `reply`, finished with its status, holds no whole answer: its connection ended in an error
// before the body's end (closed early, reset, a broken TLS record), else the empty text. The
// error Qt makes of an error status is none: such a body is whole, read for its message.
std::string endedEarly(QNetworkReply& reply) {
  const QNetworkReply::NetworkError error = reply.error();
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No answer at all, or ended by its owner (a time-out, a refused redirect or certificate),
  // or a redirect Qt would not follow: the owner says why.
  if (error == QNetworkReply::NoError || !status.isValid() ||
      error == QNetworkReply::OperationCanceledError ||
      error == QNetworkReply::TooManyRedirectsError ||
      error == QNetworkReply::InsecureRedirectError) {
    return {};
  }
  // Qt names an error status by a content, protocol or server code (200 and up), and 407 by the
  // proxy's; the codes below 200 are the connection's.
  if (status.toInt() >= 400 && (error >= QNetworkReply::ContentAccessDenied ||
                                error == QNetworkReply::ProxyAuthenticationRequiredError)) {
    return {};
  }
  return "answer cut short: " + reply.errorString().toStdString();
}

}  // namespace

// One reply's reading: what guard() keeps between the reply's signals.
struct Reading {
  Reading(QNetworkReply* reply, std::int64_t limit,
          std::function<void(const std::string& reason, const std::string& excerpt)> refused)
      : reply(reply), limit(limit), refused(std::move(refused)) {}

  QNetworkReply* reply;
  std::int64_t limit;
  std::function<void(const std::string& reason, const std::string& excerpt)> refused;
  std::shared_ptr<Body> body = std::make_shared<Body>();
  std::unique_ptr<Decoder> decoder;  // made with the first byte, when the headers are known
  bool stopped = false;

  // Takes what waits to be read. Returns why the body is refused, else the empty text.
  std::string drain() {
    while (reply->bytesAvailable() > 0) {
      const QByteArray piece = reply->read(kPiece);
      if (piece.isEmpty()) break;
      if (!decoder) {
        decoder =
            std::make_unique<Decoder>(reply->rawHeader("Content-Encoding").toStdString(), limit);
      }
      std::string why =
          decoder->take(piece.constData(), static_cast<std::size_t>(piece.size()), body->text_);
      if (!why.empty()) return why;
    }
    return {};
  }

  void refuse(const std::string& reason) {
    stopped = true;
    const std::string& text = body->text_;
    refused(reason, excerpt(text.substr(0, std::min<std::size_t>(text.size(), 512))));
  }
};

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

std::string logged(const std::string& masked, std::size_t bodySize) {
  if (masked.size() <= kExcerpt) return masked;
  return excerpt(masked) + " (" + std::to_string(bodySize) + " bytes)";
}

void prepare(QNetworkRequest& request) {
  // Set here, the header turns Qt's own decoding off: Qt would decode all that arrived before
  // anyone could count it.
  request.setRawHeader("Accept-Encoding", "gzip, deflate");
}

std::shared_ptr<Body> guard(
    QNetworkReply* reply, std::int64_t limit,
    std::function<void(const std::string& reason, const std::string& excerpt)> refused) {
  auto reading = std::make_shared<Reading>(reply, limit, std::move(refused));
  // Qt then reads from the network no more than a piece ahead of the guard: without it, on a fast
  // link, it takes in all it can while a piece is decoded, and the body waits in memory undecoded.
  // Qt drops a size set before a request with a body is under way: it is set again with the
  // headers.
  reply->setReadBufferSize(kPiece);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                   [reply] { reply->setReadBufferSize(kPiece); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, reading] {
    if (reading->stopped) return;
    if (std::string why = reading->drain(); !why.empty()) {
      reading->refuse(why + "; transfer stopped");
      // Aborted after what Qt has already queued for it: a reply whose transfer ended meanwhile
      // finishes once, as it ended (the error Qt makes of an error status set once, by Qt).
      QMetaObject::invokeMethod(
          reply,
          [reply] {
            if (!reply->isFinished()) reply->abort();
          },
          Qt::QueuedConnection);
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, reading] {
    // Aborted (by the above, a time-out, a refused redirect or certificate): its owner says why.
    if (reading->stopped || reply->error() == QNetworkReply::OperationCanceledError ||
        !reply->isOpen()) {
      return;
    }
    // Every reader of a body stands behind this check: what arrived of an answer cut short is
    // no answer, whatever its status says.
    if (std::string why = reading->drain(); !why.empty()) {
      reading->refuse(why);
    } else if (std::string early = endedEarly(*reply); !early.empty()) {
      reading->refuse(early);
    } else if (reading->decoder) {
      if (std::string cut = reading->decoder->end(); !cut.empty()) reading->refuse(cut);
    }
  });
  return reading->body;
}

}  // namespace kestro::AnswerBound
