#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QNetworkReply;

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

// Aborts `reply` as soon as more than `limit` bytes of its body have arrived; just before, it
// calls `exceeded` with why: the bound and a short excerpt of how the body began, as the server
// sent it (mask it where it may carry secrets). Call right after the request is sent, on the
// reply's thread; the reply then finishes as aborted.
void guard(QNetworkReply* reply, std::int64_t limit,
           std::function<void(const std::string& reason, const std::string& excerpt)> exceeded);

// "64 KiB", "8 MiB": a bound as the log lines name it.
std::string sizeText(std::int64_t bytes);

// The first `length` bytes of `body` as one line of text for a log: invalid UTF-8 replaced,
// control characters as blanks, "…" when cut.
std::string excerpt(const std::string& body, std::size_t length = 160);

}  // namespace AnswerBound

}  // namespace kestro
