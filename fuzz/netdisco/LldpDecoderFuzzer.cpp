// Feeds arbitrary bytes as a captured frame through the LLDP decoder and encodes every TLV it
// hands out, as the frame callback does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netdisco/LldpDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> frame(data, size);
  auto tlvs = kestro::decodeLldpFrame(frame);
  if (tlvs) {
    for (const auto& tlv : *tlvs) {
      // Every range the decoder hands out lies inside the frame.
      if (!tlv.start || !tlv.end || *tlv.start > *tlv.end || *tlv.end > size) std::abort();
      (void)kestro::base64Encode(frame.subspan(*tlv.start, *tlv.end - *tlv.start));
    }
  }
  return 0;
}
