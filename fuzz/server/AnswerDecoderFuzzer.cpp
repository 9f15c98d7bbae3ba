// Feeds an arbitrary body under each Content-Encoding through the answers' decoder with a bound,
// delivered in arbitrary pieces and once whole. The decoded body never holds more than the bound
// and one piece; a body kept is within the bound, and the pieces give what the whole gives (the
// same refusal or none, the same text, the same end); a body as it is comes out unchanged.
//
// Input: a byte that picks the Content-Encoding, one that picks the bound, two that pick how the
// body is cut in pieces, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/AnswerBound.h"

namespace {

using namespace kestro;

const char* const kEncodings[] = {
    "",     "identity", "gzip",          "x-gzip", "deflate",
    "GZIP", " gzip ,",  "gzip, deflate", "br",     "identity, deflate"};

struct Outcome {
  std::string text;
  std::string refusal;
  std::string end;
  std::size_t largestPiece = 0;
};

// Decodes `body` in pieces of the sizes `cut` gives, until it is refused or all taken.
template <class Cut>
Outcome decode(const std::string& encoding, std::int64_t bound, const std::string& body, Cut cut) {
  AnswerBound::Decoder decoder(encoding, bound);
  Outcome out;
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(cut(), body.size() - at);
    out.largestPiece = std::max(out.largestPiece, size);
    out.refusal = decoder.take(body.data() + at, size, out.text);
    at += size;
    const std::size_t most =
        static_cast<std::size_t>(bound) +
        std::max(static_cast<std::size_t>(AnswerBound::kPiece), out.largestPiece);
    if (out.text.size() > most) std::abort();
  } while (out.refusal.empty() && at < body.size());
  if (out.refusal.empty()) out.end = decoder.end();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string encoding = kEncodings[data[0] % std::size(kEncodings)];
  // Small bounds the fuzzer's bodies reach, and the real ones.
  const std::int64_t bounds[] = {AnswerBound::kConfiguration, AnswerBound::kServiceAnswer};
  const std::int64_t bound = data[1] < 250 ? std::int64_t(data[1]) * 16 : bounds[data[1] % 2];
  // Piece sizes from 0 up to 2^k, drawn from a seed.
  std::uint32_t state = data[2];
  const std::uint32_t largest = 1u << (data[3] % 13);
  auto pieces = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::size_t>((state >> 8) % (largest + 1));
  };
  const std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);

  const Outcome cut = decode(encoding, bound, body, pieces);
  const Outcome whole = decode(encoding, bound, body, [&] { return body.size(); });
  if (cut.refusal.empty() != whole.refusal.empty()) std::abort();
  if (!cut.refusal.empty() && cut.refusal.rfind("answer ", 0) != 0) std::abort();
  if (cut.refusal.empty()) {
    if (cut.text != whole.text || cut.end != whole.end) std::abort();
    if (static_cast<std::int64_t>(cut.text.size()) > bound) std::abort();
    const bool asItIs = encoding.empty() || encoding == "identity";
    if (asItIs && (cut.text != body || !cut.end.empty())) std::abort();
  }
  return 0;
}
