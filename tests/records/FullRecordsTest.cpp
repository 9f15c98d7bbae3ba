// Every field of the large answer records, under its exact key and in declaration order: a body
// holding all of them reads, and writes back to the same text.

#include <gtest/gtest.h>

#include "records/AuthResultTO.h"
#include "records/ClientDownloadTO.h"

namespace kestro {
namespace {

const std::string kId = "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";

const std::string kAddress =
    R"({"backendProvider":"b","city":"c","companyId":)" + kId +
    R"(,"country":"US","county":"co","deliveryPoint":"01","deliveryPointBarcode":"0123",)"
    R"("deliveryPointCheckDigit":"7","houseNumber":"0010","houseNumberExtension":"A","id":)" +
    kId +
    R"(,"latitude":42.5,"levelOfService":"l","longitude":-87.25,"msagValid":"true",)"
    R"("normalizedAddress":"10 Main St","plus4Code":"0001","postDirectional":"N",)"
    R"("prefixDirectional":"S","psapName":"p","psapUri":"sip:psap@example.com","state":"IL",)"
    R"("streetName":"Main","streetType":"St","supplementalData":"s","unitNumber":"2",)"
    R"("zipCode":"02134"})";

const std::string kElin =
    R"({"message":"m","originId":"o","phoneNumber":"5550100","status":"ACTIVE","time":12.5})";

const std::string kErl =
    R"({"address":)" + kAddress +
    R"(,"addressEntityName":"HQ","alternateId":"alt","callbackNumber":"5550100","companyId":)" +
    kId + R"(,"companyName":"Acme","deviceUserId":)" + kId + R"(,"elin":)" + kElin +
    R"(,"geoCoords":{"country":"US","latitude":1.5,"longitude":2.5},"heldDeviceId":)" + kId +
    R"(,"htmlLinkName":"n","htmlLinkUrl":"u","id":)" + kId +
    R"(,"info":"i","name":"Floor 1","normalizedGeoCoords":{"country":"US","latitude":3.5,)"
    R"("longitude":4.5},"orgNameOverriddenByBuilding":false,"orgNameOverride":"o","origin":"x",)"
    R"("originId":"y","parentId":)" +
    kId + R"(,"personal":true,"supplementalData":"s"})";

const std::string kCompany =
    R"({"alternateDeviceUserID":true,"callRecordingEnabled":false,"description":"d",)"
    R"("externalOrgId":"e","hasSubtenants":false,"id":)" +
    kId +
    R"(,"informacastToken":"t","managerDataSync":true,"managerDataSyncKey":"k","name":"Acme",)"
    R"("parentId":)" +
    kId + R"(,"requireLocationInfo":true,"serviceProviderId":)" + kId +
    R"(,"usageBasedLicensing":false})";

const std::string kDeviceUser =
    R"({"alternateIdList":[{"alternateId":"a","deviceUserId":)" + kId + R"(,"id":)" + kId +
    R"(}],"callbackNumber":"c","company":)" + kCompany + R"(,"currentEmergencyResponseLocation":)" +
    kErl + R"(,"devices":[)" + kId +
    R"(],"discoveryType":"t","discoveryValue":"v","email":"e","emergencyResponseLocations":[)" +
    kId + "," + kId + R"(],"firstName":"f","heldUserId":"h","id":)" + kId +
    R"(,"lastAccess":1.25,"lastName":"l","locationSetMethod":"m","locationSetTime":-3.5,)"
    R"("phoneNumber":)" +
    kElin + R"(,"testPlayerOutput":"o","userOptions":"u"})";

const std::string kProfile =
    R"({"company":)" + kCompany +
    R"(,"created":1,"description":"d","email":"e","firstName":"f",)"
    R"("id":)" +
    kId +
    R"(,"lastLogin":-2,"lastName":"l","lockoutStatus":false,"modified":9223372036854775807,)"
    R"("role":{"name":"ADMIN","text":"t"}})";

const std::string kAuth =
    R"({"accessToken":"a","additionalProperties":{"k":"v"},"claims":{"exp":2,"iat":1},)"
    R"("deviceUserTO":)" +
    kDeviceUser + R"(,"refreshTokenInfo":{"id":"r"},"userProfileTO":)" + kProfile + "}";

template <class T>
void expectRoundTrip(const std::string& body) {
  const auto record = decode<T>(body, JsonReader::plain);
  ASSERT_TRUE(record) << record.message();
  EXPECT_EQ(toJson(*record.value), body);
}

TEST(FullRecords, EveryFieldReadsAndWritesBack) {
  expectRoundTrip<AddressTO>(kAddress);
  expectRoundTrip<ElinTO>(kElin);
  expectRoundTrip<EmergencyResponseLocationTO>(kErl);
  expectRoundTrip<CompanyTO>(kCompany);
  expectRoundTrip<DeviceUserTO>(kDeviceUser);
  expectRoundTrip<UserProfileTO>(kProfile);
  expectRoundTrip<AuthResultTO>(kAuth);
  expectRoundTrip<ClientDownloadTO>(
      R"({"clientBuildNumber":"1","clientName":"n","clientVersion":"v","downloadLink":"l",)"
      R"("osName":"o","releaseDate":5,"size":"s"})");
}

TEST(FullRecords, DumpNamesEveryFieldInOrder) {
  const auto erl = decode<EmergencyResponseLocationTO>(kErl, JsonReader::plain);
  ASSERT_TRUE(erl);
  const std::string text = dump(*erl.value);
  std::size_t at = 0;
  for (const char* name : {"address: ",
                           "addressEntityName: ",
                           "alternateId: ",
                           "callbackNumber: ",
                           "companyId: ",
                           "companyName: ",
                           "deviceUserId: ",
                           "elin: ",
                           "geoCoords: ",
                           "heldDeviceId: ",
                           "htmlLinkName: ",
                           "htmlLinkUrl: ",
                           "_id: ",
                           "info: ",
                           "name: ",
                           "normalizedGeoCoords: ",
                           "orgNameOverriddenByBuilding: ",
                           "orgNameOverride: ",
                           "origin: ",
                           "originId: ",
                           "parentId: ",
                           "personal: ",
                           "supplementalData: "}) {
    // Top-level fields follow the nested records' own, so search onwards from the last one.
    const auto found = text.find(std::string(", ") + name, at);
    const auto first = text.find(std::string("(") + name, at);
    const auto next = std::min(found, first);
    ASSERT_NE(next, std::string::npos) << name;
    at = next + 1;
  }
  EXPECT_NE(text.find("_id: Optional(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)"), std::string::npos);
  EXPECT_NE(text.find("time: Optional(2001-01-01 00:00:12 +0000)"), std::string::npos);
}

}  // namespace
}  // namespace kestro
