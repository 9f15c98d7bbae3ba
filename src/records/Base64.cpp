/*
 * Encodes bytes as standard padded Base64, decodes such text strictly back, and writes bytes as
 * lower-case hex pairs. Both encode overloads share one template. Decoding rejects any input it
 * cannot map exactly.
 */
#include "records/Base64.h"

namespace kestro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or -1 for '=', whitespace and anything else outside the
// alphabet.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class Bytes>
std::string encode(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole 3-byte group gives four characters.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                       static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<std::uint8_t>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  // A tail of one or two bytes is padded with '='; e.g. "Ma" gives v = 0x4D6100 and the text
  // "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest == 1) {
    const unsigned v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (rest == 2) {
    const unsigned v =
        static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

}  // namespace

std::string base64Encoded(std::string_view bytes) {
  return encode(bytes);
}

std::string base64Encoded(const std::vector<std::uint8_t>& bytes) {
  return encode(bytes);
}

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text) {
  // Unpadded input whose length is not a multiple of four is rejected.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is accepted only in the last group at positions 2 and 3, and nothing but '=' may
      // follow it, so "TW=E" fails.
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++padding;
      } else if (padding > 0 || (s[k] = sextet(c)) < 0) {
        return std::nullopt;
      }
    }
    const unsigned v = static_cast<unsigned>(s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // One '=' drops the last byte and two drop the last two: "TWE=" decodes to the two bytes of
    // "Ma".
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<std::string> hexString(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<std::string> out;
  out.reserve(bytes.size());
  // One two-character string per byte, e.g. {0x0f, 0xa0} give "0f" and "a0".
  for (const std::uint8_t b : bytes) out.push_back({digits[b >> 4], digits[b & 15]});
  return out;
}

}  // namespace kestro
