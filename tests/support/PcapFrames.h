#pragma once

// Frames as tcpdump saved them, read without libpcap or the client's decoder, so that tests
// compare what the client reports with what was on the wire.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestro::test {

// The frames of a classic pcap file in host order (microsecond or nanosecond stamps).
inline std::vector<QByteArray> pcapFrames(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = file.readAll();
  std::vector<QByteArray> frames;
  if (data.size() < 24) return frames;
  auto u32 = [&](qsizetype at) {
    std::uint32_t v;
    std::memcpy(&v, data.constData() + at, 4);
    return v;
  };
  if (u32(0) != 0xa1b2c3d4 && u32(0) != 0xa1b23c4d) return frames;
  for (qsizetype pos = 24; pos + 16 <= data.size();) {
    const std::uint32_t length = u32(pos + 8);
    if (pos + 16 + static_cast<qsizetype>(length) > data.size()) break;
    frames.push_back(data.mid(pos + 16, length));
    pos += 16 + length;
  }
  return frames;
}

// The whole TLV (header included) of type `wanted` in an Ethernet LLDP frame; empty when absent.
inline QByteArray tlvBytes(const QByteArray& frame, int wanted) {
  for (qsizetype pos = 14; pos + 2 <= frame.size();) {
    const int header =
        (static_cast<unsigned char>(frame[pos]) << 8) | static_cast<unsigned char>(frame[pos + 1]);
    const int type = header >> 9, length = header & 0x1ff;
    if (type == wanted) return frame.mid(pos, 2 + length);
    if (type == 0) break;
    pos += 2 + length;
  }
  return {};
}

}  // namespace kestro::test
