/*
 * Tests the request bodies the client sends: the network discovery snapshot built from interfaces,
 * LLDP neighbours and Wi-Fi scans, and the device login, registration and user login records.
 * Builders such as addIp, addLldp, addBssid and addDevice fill optional lists, and toJson writes
 * them in member order while leaving out every unset key. Helpers that feed these bodies are
 * checked on their own: base64 coding of LLDP values, the RSSI to quality mapping, IP version
 * detection and enum raw texts. Dumps are checked to mask secrets.
 */
#include <gtest/gtest.h>

#include "records/Base64.h"
#include "records/DeviceLoginTO.h"
#include "records/LoginTO.h"
#include "records/NetMonitorLocationRequestTO.h"
#include "records/RegistrationRequestTO.h"

namespace kestro {
namespace {

// Parsed from lower case, but every JSON body below writes it in upper case.
const Uuid kDevice = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

// The second member, macAddress, is left unset, so it is absent from JSON and dumps as nil.
PlatformInfoTO macPlatform() {
  return PlatformInfoTO{"host-1",
                        std::nullopt,
                        "Model1,1",
                        "MACOS",
                        "macOS, version: 13.0.0",
                        PlatformInfoTO::PlatformType::pc};
}

// The address versions in the expected body come from addIp recognising the text, not from
// anything the caller sets.
TEST(NetDiscoRequest, WorkedExampleBody) {
  NetworkInterfaceTO wifi;
  wifi.addIp("192.0.2.10");
  wifi.addIp("2001:db8::10");
  wifi.addMac("00:00:5e:00:53:01");
  wifi.bssid = "00:00:5e:00:53:a1";
  wifi.addLldp("AgcEAABeAFMQ", "BAYFcG9ydDc=");
  wifi.name = "en0";
  SsidTO first, second;
  // Two SsidTO entries with the same name stay separate list items; each carries its own one-entry
  // map from BSSID to quality text.
  first.addBssid("Office", "00:00:5e:00:53:a1", -62);
  second.addBssid("Office", "00:00:5e:00:53:a2", -80);
  NetMonitorLocationRequestTO body;
  body.addDevice(wifi);
  body.deviceId = kDevice;
  body.ssidList = {first, second};
  body.gatewayMac = "00:00:5e:00:53:fe";

  // The RSSI values -62 and -80 are written as the quality texts "76" and "40", following the
  // SignalQuality table below.
  EXPECT_EQ(
      toJson(body),
      R"({"device":[{"ipList":[{"ip":"192.0.2.10","version":"V4"},)"
      R"({"ip":"2001:db8::10","version":"V6"}],"macList":["00:00:5e:00:53:01"],)"
      R"("bssid":"00:00:5e:00:53:a1","lldpSet":[{"chassisID":"AgcEAABeAFMQ",)"
      R"("portID":"BAYFcG9ydDc="}],"name":"en0"}],)"
      R"("deviceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
      R"("ssidList":[{"ssidName":"Office","bssidsAndSignalStrength":{"00:00:5e:00:53:a1":"76"}},)"
      R"({"ssidName":"Office","bssidsAndSignalStrength":{"00:00:5e:00:53:a2":"40"}}],)"
      R"("gatewayMac":"00:00:5e:00:53:fe"})");
  const LldpTO& neighbour = body.device->front().lldpSet->front();
  // The hex forms leave out the TLV header bytes that the base64 text still carries, so they are
  // shorter than the decoded values.
  EXPECT_EQ(neighbour.chassisIdHex(), "00005e005310");
  EXPECT_EQ(neighbour.portIdHex(), "706f727437");
}

// An empty interface still writes as {} inside the device list, and emplace makes ssidList an
// empty array rather than a missing key; gatewayMac stays unset and is left out.
TEST(NetDiscoRequest, EmptySnapshotStillSendsOneInterfaceAndEmptySsidList) {
  NetMonitorLocationRequestTO body;
  body.addDevice(NetworkInterfaceTO{});
  body.deviceId = kDevice;
  body.ssidList.emplace();
  EXPECT_EQ(toJson(body),
            R"({"device":[{}],"deviceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ssidList":[]})");
}

TEST(NetDiscoRequest, NeighbourWithoutPortIdKeepsEmptyText) {
  NetworkInterfaceTO wired;
  wired.addLldp("AgcEAABeAFMQ", "");
  EXPECT_EQ(toJson(wired), R"({"lldpSet":[{"chassisID":"AgcEAABeAFMQ","portID":""}]})");
  // An empty port text gives an empty hex string, while a missing chassis gives nullopt, so
  // callers can tell the two apart.
  EXPECT_EQ(wired.lldpSet->front().portIdHex(), "");
  EXPECT_EQ(LldpTO{}.chassisIdHex(), std::nullopt);
}

TEST(NetDiscoRequest, LldpValueFormKeepsTheTlvHeader) {
  const std::vector<std::uint8_t> chassis = {0x02, 0x07, 0x04, 0x00, 0x00, 0x5E, 0x00, 0x53, 0x10};
  const std::vector<std::uint8_t> port = {0x04, 0x06, 0x05, 0x70, 0x6F, 0x72, 0x74, 0x37};
  EXPECT_EQ(base64Encoded(chassis), "AgcEAABeAFMQ");
  EXPECT_EQ(base64Encoded(port), "BAYFcG9ydDc=");
  EXPECT_EQ(base64Decoded("BAYFcG9ydDc="), port);
  // Base64 without its padding is rejected, and so is '=' in the middle of the text.
  EXPECT_EQ(base64Decoded("BAYFcG9ydDc"), std::nullopt);
  EXPECT_EQ(base64Decoded("BA=FcG9y"), std::nullopt);
  // Text that is not base64 gives an empty hex string, not nullopt.
  EXPECT_EQ((LldpTO{"not base64!", "AgcE"}.chassisIdHex()), "");
  EXPECT_EQ((LldpTO{std::nullopt, "AgcE"}.portIdHex()), "");  // three bytes: header and subtype
}

TEST(NetDiscoRequest, EncodedLldpIsBase64OfUtf8Text) {
  NetworkInterfaceTO wired;
  // Takes plain text and stores base64 of its UTF-8 bytes; the two-byte ö makes the port value
  // five bytes long.
  wired.addEncodedLldp("chassis", "pört");
  EXPECT_EQ(wired.lldpSet->front().chassisID, "Y2hhc3Npcw==");
  EXPECT_EQ(wired.lldpSet->front().portID, "cMO2cnQ=");
  // appendLldp stores the record as given, without encoding it, next to the first one.
  wired.appendLldp(LldpTO{"a", "b"});
  EXPECT_EQ(wired.lldpSet->size(), 2u);
}

TEST(SignalQuality, Table) {
  // Quality is 2 × (rssi + 100), clamped to 0..100: -62 gives 2 × 38 = 76, -99 gives 2, and
  // anything at or below -100 or at or above -50 hits a bound.
  const std::pair<long long, std::string> cases[] = {
      {-200, "0"}, {-100, "0"},  {-99, "2"}, {-80, "40"}, {-62, "76"},
      {-51, "98"}, {-50, "100"}, {0, "100"}, {35, "100"},
  };
  for (const auto& [rssi, quality] : cases) EXPECT_EQ(signalQualityText(rssi), quality) << rssi;
  // Every integer RSSI from -120 to 10 must give an even quality within 0..100.
  for (long long rssi = -120; rssi <= 10; ++rssi) {
    const int q = signalQuality(rssi);
    EXPECT_TRUE(q >= 0 && q <= 100 && q % 2 == 0) << rssi;
  }
}

TEST(SsidTO, AddBssidReplacesTheSameBssid) {
  SsidTO ssid;
  ssid.addBssid("Office", "aa", -62);
  // A second reading for the same BSSID replaces the first, so -50 leaves one entry with "100".
  ssid.addBssid("Office", "aa", -50);
  ASSERT_TRUE(ssid.bssidsAndSignalStrength);
  EXPECT_EQ(ssid.bssidsAndSignalStrength->size(), 1u);
  EXPECT_EQ(ssid.bssidsAndSignalStrength->at("aa"), "100");
}

TEST(IpAddressTO, AddressVersionRule) {
  // IPv4 needs four parts each at most 255; a "%" zone suffix must not be empty; an IPv4-mapped
  // IPv6 address counts as V6.
  const std::pair<std::string, std::optional<IpAddressTO::Version>> cases[] = {
      {"192.0.2.10", IpAddressTO::Version::v4},
      {"2001:db8::10", IpAddressTO::Version::v6},
      {"::ffff:192.0.2.1", IpAddressTO::Version::v6},
      {"fe80::1%eth0", IpAddressTO::Version::v6},
      {"fe80::1%", std::nullopt},
      {"192.0.2", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"en0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    const IpAddressTO address(text);
    EXPECT_EQ(address.ip, text);
    EXPECT_EQ(address.version, version) << text;
  }
  // The text is kept even when no version is found, and the version key is then left out.
  EXPECT_EQ(toJson(IpAddressTO("not-an-address")), R"({"ip":"not-an-address"})");
}

TEST(IpAddressTO, VersionRawTextsAreExact) {
  EXPECT_EQ(rawValue(IpAddressTO::Version::v4), "V4");
  EXPECT_EQ(fromRawValue<IpAddressTO::Version>("V6"), IpAddressTO::Version::v6);
  // Raw texts match only in their exact case.
  EXPECT_EQ(fromRawValue<IpAddressTO::Version>("v4"), std::nullopt);
}

TEST(LoginBodies, DeviceLoginCarriesIdSecretAndPlatform) {
  const DeviceLoginTO login{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), "s3cr3t",
                            macPlatform()};
  // platformInfoTO is written as a nested object, its type as the raw text "PC", and its unset
  // macAddress is left out.
  EXPECT_EQ(toJson(login),
            R"({"deviceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","secret":"s3cr3t",)"
            R"("platformInfoTO":{"hostName":"host-1","model":"Model1,1","os":"MACOS",)"
            R"("osVersion":"macOS, version: 13.0.0","type":"PC"}})");
}

TEST(LoginBodies, RegistrationWithoutPlatformOrSecretHasNeitherKey) {
  const RegistrationRequestTO registration{kDevice, "user@example.com", std::nullopt, std::nullopt};
  EXPECT_EQ(toJson(registration),
            R"({"deviceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","email":"user@example.com"})");
}

TEST(LoginBodies, PlatformTypeRawTexts) {
  const std::pair<PlatformInfoTO::PlatformType, std::string_view> cases[] = {
      {PlatformInfoTO::PlatformType::pc, "PC"},
      {PlatformInfoTO::PlatformType::mobile, "MOBILE"},
      {PlatformInfoTO::PlatformType::web, "WEB"},
      {PlatformInfoTO::PlatformType::heldPlus, "HELD_PLUS"},
  };
  for (const auto& [type, raw] : cases) {
    EXPECT_EQ(rawValue(type), raw);
    EXPECT_EQ(fromRawValue<PlatformInfoTO::PlatformType>(raw), type);
  }
  // Lower-case "pc" is not a raw value of PlatformType, and a body holding it fails to decode.
  EXPECT_FALSE(decode<PlatformInfoTO>(R"({"type":"pc"})", JsonReader::plain));
}

TEST(LoginBodies, RoundTripThroughJson) {
  // An empty email and a secret containing a slash must both survive a write followed by a read.
  const RegistrationRequestTO registration{kDevice, "", macPlatform(), "abc/def"};
  const auto back = decode<RegistrationRequestTO>(toJson(registration), JsonReader::plain);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(toJson(*back.value), toJson(registration));
  EXPECT_EQ(back.value->email, "");

  const auto login = decode<LoginTO>(R"({"password":"p","username":"u"})", JsonReader::plain);
  ASSERT_TRUE(login);
  EXPECT_EQ(toJson(*login.value), R"({"password":"p","username":"u"})");
  // A body without password is rejected.
  EXPECT_FALSE(decode<LoginTO>(R"({"username":"u"})", JsonReader::plain));
}

TEST(LoginBodies, DumpsMaskSecrets) {
  const DeviceLoginTO login{kDevice, "s3cr3t", std::nullopt};
  // A required secret dumps as <masked>; an unset optional dumps as nil.
  EXPECT_EQ(dump(login),
            "DeviceLoginTO(deviceId: E621E1F8-C36C-495A-93FC-0C247A3E6E5F, secret: <masked>, "
            "platformInfoTO: nil)");
  const RegistrationRequestTO registration{kDevice, "a@b.c", macPlatform(), "s3cr3t"};
  const std::string text = dump(registration);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // An optional secret is masked inside Optional(...), and the dump must not contain the secret
  // anywhere.
  EXPECT_NE(text.find("secret: Optional(<masked>)"), std::string::npos);
  EXPECT_NE(text.find("platformInfoTO: Optional(PlatformInfoTO(hostName: Optional(\"host-1\"), "
                      "macAddress: nil, "),
            std::string::npos);
  // In a dump the platform type appears as its case name pc, not as its raw text PC.
  EXPECT_NE(text.find("type: Optional(pc))"), std::string::npos);
  // Strings are quoted in dumps, and the password is masked even though it is not optional.
  EXPECT_EQ(dump(LoginTO{"pw", "me"}), "LoginTO(password: <masked>, username: \"me\")");
}

}  // namespace
}  // namespace kestro
