#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro {

// One TLV of an LLDP data unit. The range covers the whole TLV in the frame, header included.
struct LldpTlv {
  enum class Kind { chassisId, portId, other };
  Kind kind = Kind::other;
  std::string idText;  // the chassis or port id rendered for the log
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
};

inline constexpr std::uint16_t kLldpEtherType = 0x88cc;

// Decodes an Ethernet frame holding an LLDP data unit, untagged or with one 802.1Q tag, into its
// TLVs, in frame order, up to the End TLV or the end of the frame. Nothing when the frame is not
// LLDP or any length does not fit the captured bytes.
std::optional<std::vector<LldpTlv>> decodeLldpFrame(std::span<const std::uint8_t> frame);

// Standard base64 with padding and without line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace kestro
