#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kestro::test {

using Bytes = std::vector<std::uint8_t>;

// The TLVs of the worked example: chassis MAC 00:11:22:33:44:55, port name Gi1/0/1.
inline const Bytes kChassisMac = {0x02, 0x07, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Bytes kPortName = {0x04, 0x08, 0x05, 'G', 'i', '1', '/', '0', '/', '1'};
inline const Bytes kPortOther = {0x04, 0x05, 0x05, 'e', 't', 'h', '9'};
inline const Bytes kTtl = {0x06, 0x02, 0x00, 0x78};
inline const Bytes kEnd = {0x00, 0x00};

// An Ethernet frame to the LLDP multicast address carrying the given TLV bytes.
inline Bytes lldpFrame(std::initializer_list<Bytes> tlvs) {
  Bytes frame = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02,
                 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xcc};
  for (const auto& t : tlvs) frame.insert(frame.end(), t.begin(), t.end());
  return frame;
}

// The same frame with one 802.1Q tag (VLAN 42) before the LLDP EtherType.
inline Bytes taggedLldpFrame(std::initializer_list<Bytes> tlvs) {
  Bytes frame = lldpFrame(tlvs);
  const Bytes tag = {0x81, 0x00, 0x00, 0x2a};
  frame.insert(frame.begin() + 12, tag.begin(), tag.end());
  return frame;
}

}  // namespace kestro::test
