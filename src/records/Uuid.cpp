/*
 * Parses and formats UUID text. parse takes exactly 36 characters, with hyphens at 8, 13, 18 and
 * 23 and hex digits of either case elsewhere, and packs two digits per byte. format writes the 16
 * bytes back with a hyphen before bytes 4, 6, 8 and 10, in upper or lower case by the digit table
 * given.
 */
#include "records/Uuid.h"

namespace kestro {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int d = hexDigit(text[i]);
    if (d < 0) return std::nullopt;
    // Each digit shifts into the low nibble of a byte that starts at zero: "a5" gives 0xa5.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | d);
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  return format(bytes_, "0123456789ABCDEF");
}

std::string Uuid::lowercasedString() const {
  return format(bytes_, "0123456789abcdef");
}

}  // namespace kestro
