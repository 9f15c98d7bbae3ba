/*
 * Tests decodeLldpFrame on frames built by the LldpFrames helpers. The decoder returns the chassis
 * ID, port ID and other TLVs up to the End TLV, each with printable id text and a byte range into
 * the given frame. It passes over one 802.1Q tag and returns nothing for each malformed frame
 * listed. The ranges are checked through base64Encode, which has its own vector test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netdisco/LldpDecoder.h"
#include "netdisco/LldpFrames.h"

namespace kestro {
namespace {

using test::lldpFrame;
using Bytes = std::vector<std::uint8_t>;

TEST(LldpDecoder, WorkedExampleYieldsTheTwoTlvsWithTheirRanges) {
  // Four TLVs give three entries: TTL comes back as other, and the End TLV is not listed.
  Bytes frame = lldpFrame({test::kChassisMac, test::kPortName, test::kTtl, test::kEnd});
  auto tlvs = decodeLldpFrame(frame);
  ASSERT_TRUE(tlvs);
  ASSERT_EQ(tlvs->size(), 3u);
  EXPECT_EQ((*tlvs)[0].kind, LldpTlv::Kind::chassisId);
  EXPECT_EQ((*tlvs)[0].idText, "00:11:22:33:44:55");
  // The range starts right after the 14-byte Ethernet header and spans the TLV's 2-byte header
  // plus its 7-byte value, so the encoded bytes are the whole TLV.
  EXPECT_EQ(*(*tlvs)[0].start, 14u);
  EXPECT_EQ(*(*tlvs)[0].end, 14u + 9u);
  EXPECT_EQ((*tlvs)[1].kind, LldpTlv::Kind::portId);
  EXPECT_EQ((*tlvs)[1].idText, "Gi1/0/1");
  EXPECT_EQ((*tlvs)[2].kind, LldpTlv::Kind::other);
  auto range = [&](const LldpTlv& t) {
    return std::span<const std::uint8_t>(frame).subspan(*t.start, *t.end - *t.start);
  };
  EXPECT_EQ(base64Encode(range((*tlvs)[0])), "AgcEABEiM0RV");
  EXPECT_EQ(base64Encode(range((*tlvs)[1])), "BAgFR2kxLzAvMQ==");
}

TEST(LldpDecoder, SkipsOneVlanTagAndGivesRangesInTheTaggedFrame) {
  Bytes frame = test::taggedLldpFrame({test::kChassisMac, test::kPortName, test::kEnd});
  auto tlvs = decodeLldpFrame(frame);
  ASSERT_TRUE(tlvs);
  ASSERT_EQ(tlvs->size(), 2u);
  EXPECT_EQ((*tlvs)[0].idText, "00:11:22:33:44:55");
  // The 4-byte tag moves the first TLV from offset 14 to 18, and the ranges index the tagged frame
  // itself.
  EXPECT_EQ(*(*tlvs)[0].start, 18u);
  EXPECT_EQ((*tlvs)[1].idText, "Gi1/0/1");
  auto range = [&](const LldpTlv& t) {
    return std::span<const std::uint8_t>(frame).subspan(*t.start, *t.end - *t.start);
  };
  EXPECT_EQ(base64Encode(range((*tlvs)[0])), "AgcEABEiM0RV");
  EXPECT_EQ(base64Encode(range((*tlvs)[1])), "BAgFR2kxLzAvMQ==");
}

TEST(LldpDecoder, StopsAtTheEndTlvAndIgnoresPaddingAfterIt) {
  // The 20 bytes after the End TLV are not parsed, so they need not form TLVs.
  Bytes frame = lldpFrame({test::kChassisMac, test::kEnd, Bytes(20, 0xee)});
  auto tlvs = decodeLldpFrame(frame);
  ASSERT_TRUE(tlvs);
  EXPECT_EQ(tlvs->size(), 1u);
}

TEST(LldpDecoder, RendersAddressAndTextSubtypesForTheLog) {
  // Chassis subtype 5 carries a family byte and four address bytes, shown dotted. Port subtype 3
  // is a MAC shown as hex pairs, and subtype 7 with raw bytes is also shown as colon-separated
  // hex.
  Bytes chassisIp = {0x02, 0x06, 0x05, 0x01, 192, 168, 1, 2};
  Bytes portMac = {0x04, 0x07, 0x03, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  Bytes portBinary = {0x04, 0x03, 0x07, 0x01, 0x02};
  auto tlvs = decodeLldpFrame(lldpFrame({chassisIp, portMac, portBinary}));
  ASSERT_TRUE(tlvs);
  ASSERT_EQ(tlvs->size(), 3u);
  EXPECT_EQ((*tlvs)[0].idText, "192.168.1.2");
  EXPECT_EQ((*tlvs)[1].idText, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ((*tlvs)[2].idText, "01:02");
}

struct MalformedCase {
  const char* name;
  Bytes frame;
};

// Lets gtest print a case by its name.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class LldpDecoderMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(LldpDecoderMalformed, IsDropped) {
  EXPECT_FALSE(decodeLldpFrame(GetParam().frame));
}

Bytes withoutLastByte(Bytes b) {
  b.pop_back();
  return b;
}

// Each frame below must make the decoder return nothing. The cases cover frames that are too
// short, a wrong EtherType, a TLV header or value that runs past the frame end, and an ID TLV with
// no subtype byte. They also cover a tagged frame that is cut short or is not LLDP, and two
// stacked tags, of which only one is skipped.
INSTANTIATE_TEST_SUITE_P(
    Frames, LldpDecoderMalformed,
    ::testing::Values(
        MalformedCase{"empty", {}}, MalformedCase{"shorter_than_ethernet_header", Bytes(13, 0)},
        MalformedCase{"ipv4_ethertype",
                      [] {
                        Bytes f = lldpFrame({test::kChassisMac});
                        // Bytes 12 and 13 hold the EtherType, and 0x0800 is IPv4.
                        f[12] = 0x08;
                        f[13] = 0x00;
                        return f;
                      }()},
        MalformedCase{"value_cut_short", withoutLastByte(lldpFrame({test::kChassisMac}))},
        MalformedCase{"half_a_header", lldpFrame({test::kChassisMac, Bytes{0x04}})},
        MalformedCase{"length_beyond_frame", lldpFrame({Bytes{0x02, 0x20, 0x04, 0x00}})},
        MalformedCase{"chassis_without_subtype", lldpFrame({Bytes{0x02, 0x00}, test::kEnd})},
        MalformedCase{"port_without_subtype", lldpFrame({test::kChassisMac, Bytes{0x04, 0x00}})},
        MalformedCase{"tag_cut_short",
                      [] {
                        Bytes f = test::taggedLldpFrame({});
                        // 16 bytes keep the tag but end before the inner EtherType.
                        f.resize(16);
                        return f;
                      }()},
        MalformedCase{"tagged_ipv4",
                      [] {
                        Bytes f = test::taggedLldpFrame({test::kChassisMac});
                        // Behind the tag, the inner EtherType sits at bytes 16 and 17.
                        f[16] = 0x08;
                        f[17] = 0x00;
                        return f;
                      }()},
        MalformedCase{"two_tags",
                      [] {
                        Bytes f = test::taggedLldpFrame({test::kChassisMac});
                        const Bytes tag = {0x81, 0x00, 0x00, 0x07};
                        // Inserting a second tag at offset 12 puts two tags before the LLDP
                        // EtherType.
                        f.insert(f.begin() + 12, tag.begin(), tag.end());
                        return f;
                      }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, MatchesTheStandardVectors) {
  // Inputs of 0 to 6 bytes cover every padding case, and the last one checks bytes above 0x7F.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : cases) {
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64Encode(bytes), encoded) << plain;
  }
}

}  // namespace
}  // namespace kestro
