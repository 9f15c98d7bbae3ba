#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// A UUID value. Records write it in upper case; texts the system composes itself use the
// lower-case form.
class Uuid {
public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // 36 characters: 8-4-4-4-12 hexadecimal digits joined by hyphens, letters in either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;  // upper case
  std::string lowercasedString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kestro
