#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QNetworkReply;
class QNetworkRequest;

namespace kestro {

// The size bound of the answers the client reads: a body past it is refused while it arrives,
// so that a server that never stops sending cannot fill the memory.
namespace AnswerBound {

// tessil.info: a few lines.
inline constexpr std::int64_t kConfiguration = 64 * 1024;
// Login, token renewal and exchange, registration, verification, location report, the web log
// sink's replies: small records.
inline constexpr std::int64_t kServiceAnswer = 1024 * 1024;
// The update list, the largest answer: about 1.5 MB in real use.
inline constexpr std::int64_t kUpdateList = 8 * 1024 * 1024;

// Readies `request` for guard() with the same `limit`: Qt's own check of a compressed answer
// (decoded past a size at a high ratio) then trips at the bound rather than at 10 MiB. Call
// before the request is sent.
void prepare(QNetworkRequest& request, std::int64_t limit);

// Aborts `reply` as soon as more than `limit` bytes of its body have arrived; just before, it
// calls `exceeded` with why: the bound and a short excerpt of how the body began, as the server
// sent it (mask it where it may carry secrets). Call right after the request is sent, on the
// reply's thread; the reply then finishes as aborted. A compressed answer that Qt fails while
// decoding it (past the bound at a high ratio, see prepare(), or undecodable) ends the call too:
// `exceeded` with an empty excerpt, as Qt keeps none of the body, then finished() once; the
// owner deletes the reply, which stops the transfer.
void guard(QNetworkReply* reply, std::int64_t limit,
           std::function<void(const std::string& reason, const std::string& excerpt)> exceeded);

// "64 KiB", "8 MiB": a bound as the log lines name it.
std::string sizeText(std::int64_t bytes);

// The first `length` bytes of `body` as one line of text for a log: invalid UTF-8 replaced,
// control characters as blanks, "…" when cut.
std::string excerpt(const std::string& body, std::size_t length = 160);

}  // namespace AnswerBound

}  // namespace kestro
