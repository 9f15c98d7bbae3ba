#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encoded(std::string_view bytes);
std::string base64Encoded(const std::vector<std::uint8_t>& bytes);

// Strict decoding: whole groups of four, padding only at the end; anything else gives no value.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

// `hexString(of:)`: each byte as two lower-case hexadecimal digits, in order.
std::vector<std::string> hexString(const std::vector<std::uint8_t>& bytes);

}  // namespace kestro
