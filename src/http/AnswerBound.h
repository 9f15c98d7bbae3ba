#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QNetworkReply;
class QNetworkRequest;

namespace kestro {

// The bounds of the answers the client reads: a body past its size is refused while it arrives,
// counted as decoded, so that a server that never stops sending, or sends little that decodes to
// much, cannot fill the memory; and a call that takes too long ends.
namespace AnswerBound {

// tessil.info: a few lines.
inline constexpr std::int64_t kConfiguration = 64 * 1024;
// Login, token renewal and exchange, registration, verification, location report, the web log
// sink's replies: small records.
inline constexpr std::int64_t kServiceAnswer = 1024 * 1024;
// The update list, the largest answer: about 1.5 MB in real use.
inline constexpr std::int64_t kUpdateList = 8 * 1024 * 1024;
// What guard() reads and decodes at a time: a refused body holds at most its bound and one piece.
inline constexpr std::int64_t kPiece = 64 * 1024;
// The status line and headers of every answer, interim answers and a chunked body's framing lines
// and trailers included, as browsers and servers bound them: HttpExchangeManager refuses an answer
// as soon as they pass it.
inline constexpr std::int64_t kHeaderSection = 64 * 1024;
// The time-out of every call that does not set its own.
inline constexpr std::chrono::milliseconds kTimeout{60000};

// Offers on `request` the encodings guard() decodes (gzip, deflate), so that Qt leaves the body as
// it came and guard() counts it as it decodes it. Call after the caller's own headers, before the
// request is sent.
void prepare(QNetworkRequest& request);

// The decoding of one body as its pieces arrive, without a network: what guard() runs on a
// reply's pieces, and what a fuzzer drives.
class Decoder {
public:
  // `contentEncoding` is the answer's Content-Encoding header; more than `limit` decoded bytes
  // are refused.
  Decoder(const std::string& contentEncoding, std::int64_t limit);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next `size` bytes of the body onto `out`, inflating never more than kPiece at a
  // time: `out` holds at most the limit and one piece more (kPiece decoded, or the piece taken as
  // it is). Returns why the body is refused (an encoding other than those offered, data that does
  // not decode, more than the limit decoded), else the empty text. Once refused, take no more.
  std::string take(const char* data, std::size_t size, std::string& out);
  // Once the body ended: why what was taken is not the whole of it (compressed data that stops
  // inside a stream), else the empty text.
  std::string end() const;

private:
  class Inflater;
  std::int64_t limit_;
  std::string refusal_;  // an encoding not offered: the first piece is refused
  std::unique_ptr<Inflater> inflater_;
};

// The body of a guarded reply, decoded as it arrived.
class Body {
public:
  // What was decoded: the whole body once the reply finished without a refusal. Leaves it empty.
  std::string take() { return std::move(text_); }
  std::size_t size() const { return text_.size(); }

private:
  friend struct Reading;
  std::string text_;
};

// Reads the body of `reply` as it arrives, whatever its status, decoding what prepare() offered.
// As soon as more than `limit` bytes are decoded, or the body cannot be decoded (an encoding
// other than those offered, data that does not inflate), it calls `refused` with why and a short
// excerpt of how the decoded body began (mask it where it may carry secrets), then aborts the
// reply unless its transfer ended meanwhile: it finishes once, as aborted or as it ended, and its
// deletion by the owner stops the transfer. Nothing more of its body is read. An answer
// cut short (its connection ended in an error after the status came, or its compressed data stops
// inside a stream), or a body that passes the bound only with its last bytes, is refused too, with
// nothing left to abort, just before the owner sees finished(). A refused answer is a failed call
// whatever its status; its status and headers stay readable on the reply. The error Qt makes of an
// error status is no refusal: such a body is read for its message. Call right after the request is
// sent, on the reply's thread, before connecting to finished(): the body is then whole when the
// owner reads it.
std::shared_ptr<Body> guard(
    QNetworkReply* reply, std::int64_t limit,
    std::function<void(const std::string& reason, const std::string& excerpt)> refused);

// "64 KiB", "8 MiB": a bound as the log lines name it.
std::string sizeText(std::int64_t bytes);

// The length of a body's excerpt in a log line.
inline constexpr std::size_t kExcerpt = 160;

// The first `length` bytes of `body` as one line of text for a log: invalid UTF-8 replaced,
// control characters as blanks, "…" when cut.
std::string excerpt(const std::string& body, std::size_t length = kExcerpt);

// A body as a log line shows it, from its text already masked and the size of the body: whole
// when its text fits an excerpt, else the excerpt and "(<size> bytes)", so that a large answer
// does not become a line as large.
std::string logged(const std::string& masked, std::size_t bodySize);

}  // namespace AnswerBound

}  // namespace kestro
