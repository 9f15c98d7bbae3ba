/*
 * Turns a captured Ethernet frame into its LLDP TLVs and encodes byte ranges as base64.
 * decodeLldpFrame skips the 14-byte header and at most one 802.1Q tag, then walks the 2-byte TLV
 * headers one after another. For chassis and port TLVs, idText renders the id from its subtype
 * byte: a MAC as hex, a network address as IP text, anything else as printable text or hex. Each
 * TLV records its start and end offsets, so a caller can pass its raw bytes to base64Encode.
 */
#include "netdisco/LldpDecoder.h"

#include <arpa/inet.h>

namespace kestro {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanTag = 4;
constexpr unsigned kVlanEtherType = 0x8100;
constexpr unsigned kEndTlv = 0;
constexpr unsigned kChassisTlv = 1;
constexpr unsigned kPortTlv = 2;

// Writes two lowercase hex digits per byte with a colon between bytes, so {0x0a, 0xff} gives
// "0a:ff"; an empty span gives an empty string.
std::string hexJoined(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

std::string printableOrHex(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) {
    if (b < 0x20 || b > 0x7e) return hexJoined(bytes);
  }
  return std::string(bytes.begin(), bytes.end());
}

// Network address subtype: IANA family 1 (IPv4) or 2 (IPv6), then the address.
std::string networkAddressText(std::span<const std::uint8_t> value) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (value.size() == 5 && value[0] == 1 && inet_ntop(AF_INET, value.data() + 1, buf, sizeof buf)) {
    return buf;
  }
  if (value.size() == 17 && value[0] == 2 &&
      inet_ntop(AF_INET6, value.data() + 1, buf, sizeof buf)) {
    return buf;
  }
  return hexJoined(value);
}

std::string idText(unsigned type, std::span<const std::uint8_t> value) {
  // The byte is read without a size check; decodeLldpFrame rejects an empty value before calling,
  // so the subtype byte is present.
  std::uint8_t subtype = value[0];
  auto id = value.subspan(1);
  unsigned macSubtype = type == kChassisTlv ? 4 : 3;
  unsigned addressSubtype = type == kChassisTlv ? 5 : 4;
  if (subtype == macSubtype) return hexJoined(id);
  if (subtype == addressSubtype) return networkAddressText(id);
  return printableOrHex(id);
}

}  // namespace

std::optional<std::vector<LldpTlv>> decodeLldpFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeader) return std::nullopt;
  std::size_t pos = kEthernetHeader;
  unsigned etherType = (frame[12] << 8) | frame[13];
  // The capture hands a tagged frame over with its 802.1Q tag; the LLDP EtherType follows it.
  if (etherType == kVlanEtherType) {
    if (frame.size() < kEthernetHeader + kVlanTag) return std::nullopt;
    etherType = (frame[16] << 8) | frame[17];
    pos += kVlanTag;
  }
  if (etherType != kLldpEtherType) return std::nullopt;
  std::vector<LldpTlv> tlvs;
  while (pos < frame.size()) {
    if (frame.size() - pos < 2) return std::nullopt;
    // The top 7 bits are the type and the low 9 bits the length: 0x0207 (519) gives type 519 >> 9
    // = 1 (chassis) and length 7.
    unsigned header = (frame[pos] << 8) | frame[pos + 1];
    unsigned type = header >> 9;
    std::size_t length = header & 0x1ff;
    // This cannot underflow, because the previous check leaves at least pos + 2 bytes in the
    // frame; a length that runs past the captured bytes rejects the whole frame.
    if (frame.size() - pos - 2 < length) return std::nullopt;
    // The End TLV stops the walk and is not added to the list. A frame that simply runs out
    // without one still succeeds.
    if (type == kEndTlv) break;
    auto value = frame.subspan(pos + 2, length);
    LldpTlv tlv;
    if (type == kChassisTlv || type == kPortTlv) {
      if (value.empty()) return std::nullopt;  // the subtype byte is mandatory
      tlv.kind = type == kChassisTlv ? LldpTlv::Kind::chassisId : LldpTlv::Kind::portId;
      tlv.idText = idText(type, value);
    }
    tlv.start = pos;
    tlv.end = pos + 2 + length;
    tlvs.push_back(std::move(tlv));
    pos += 2 + length;
  }
  return tlvs;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One leftover byte yields two characters plus "==", and two leftover bytes yield three plus
  // "=", so a 4-byte input ends in "xx==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kestro
