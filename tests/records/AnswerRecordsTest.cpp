/*
 * Decodes JSON answer bodies into the record types. It checks which bodies are accepted, what the
 * typed fields hold, what toJson writes back and what dump prints. server<T> decodes with the
 * server reader. expectCases runs a list of bodies through it, reporting each mismatch with the
 * body and the decoder's message. The round-trip tests use the plain reader. Across the types,
 * keys match case-sensitively, unknown keys are skipped and absent optional fields stay empty,
 * while a value of the wrong type in a field the type reads fails the whole object.
 */
#include <gtest/gtest.h>

#include "records/AuthResultTO.h"
#include "records/ClientDownloadTO.h"
#include "records/EmergencyResponseLocationTO.h"

namespace kestro {
namespace {

constexpr const char* kUuid = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";

// Decoded<T> tests true when a value was read; value points at it, and message() gives the reason
// when nothing was read.
template <class T>
Decoded<T> server(const std::string& body) {
  return decode<T>(body, JsonReader::server);
}

// A body that reads, and the same with one change that must fail it.
struct FailCase {
  const char* body;
  bool ok;
};

// EXPECT rather than ASSERT, so every case runs and each mismatch is reported even after an
// earlier one fails.
template <class T>
void expectCases(std::initializer_list<FailCase> cases) {
  for (const auto& c : cases) {
    const auto d = server<T>(c.body);
    EXPECT_EQ(static_cast<bool>(d), c.ok) << c.body << " -> " << d.message();
  }
}

// ---- authentication result -----------------------------------------------------------------

TEST(AuthResultTO, EmptyObjectIsTheAllAbsentResult) {
  // "{}" decodes and writes back as "{}", because absent fields are not written at all.
  const auto r = server<AuthResultTO>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(toJson(*r.value), "{}");
  const AuthResultTO none{};
  EXPECT_FALSE(none.accessToken || none.additionalProperties || none.claims || none.deviceUserTO ||
               none.refreshTokenInfo || none.userProfileTO);
  // dump prints nil for each absent optional and lists every field in a fixed order.
  EXPECT_EQ(dump(none),
            "AuthResultTO(accessToken: nil, additionalProperties: nil, claims: nil, deviceUserTO: "
            "nil, refreshTokenInfo: nil, userProfileTO: nil)");
}

TEST(AuthResultTO, ClaimsKeepTheirKinds) {
  // The number kind follows the literal. 18446744073709551615 is the largest unsigned 64-bit value
  // and stays an unsigned integer, while one more becomes a double. 2.0 stays a double even though
  // it is whole.
  const auto r = server<AuthResultTO>(
      R"({"accessToken":"a.b.c","claims":{"iat":123,"neg":-5,"str":"123","max":18446744073709551615,)"
      R"("over":18446744073709551616,"half":1.5,"whole":2.0,"nul":null,"t":true,"one":1,)"
      R"("list":[{"a":1},{"b":[null]}]},"refreshTokenInfo":{}})");
  ASSERT_TRUE(r) << r.message();
  const auto& claims = *r.value->claims;
  using K = AnyJsonValue::Kind;
  // A double's description always shows a fraction, as in "2.0" and "18446744073709551616.0", so
  // it cannot be read back as an integer.
  const std::tuple<const char*, K, const char*> cases[] = {
      {"iat", K::signedInteger, "123"},
      {"neg", K::signedInteger, "-5"},
      {"str", K::text, "123"},
      {"max", K::unsignedInteger, "18446744073709551615"},
      {"over", K::doubleNumber, "18446744073709551616.0"},
      {"half", K::doubleNumber, "1.5"},
      {"whole", K::doubleNumber, "2.0"},
      {"nul", K::null, "null"},
      {"t", K::boolean, "true"},
      {"one", K::signedInteger, "1"},
      {"list", K::list, R"([{"a":1},{"b":[null]}])"},
  };
  for (const auto& [key, kind, text] : cases) {
    ASSERT_TRUE(claims.count(key)) << key;
    EXPECT_EQ(claims.at(key).kind(), kind) << key;
    EXPECT_EQ(claims.at(key).description(), text) << key;
  }
  // Nested lists and maps keep typed access all the way down to the integer inside.
  EXPECT_EQ(claims.at("list").listValue()->at(0).mapValue()->at("a").signedValue(), 1);
  // "{}" gives a present but empty refreshTokenInfo, which differs from an absent one.
  EXPECT_TRUE(r.value->refreshTokenInfo && r.value->refreshTokenInfo->empty());
}

TEST(AuthResultTO, NonIntegerTextFormsAreNeverPlainDigits) {
  // Every non-integer kind must describe itself with some character besides digits and '-', so
  // 100.0 and 1e20 never print as a bare run of digits.
  for (const auto& value :
       {AnyJsonValue::null(), AnyJsonValue::boolean(false), AnyJsonValue::doubleNumber(100.0),
        AnyJsonValue::doubleNumber(1e20), AnyJsonValue::list({}), AnyJsonValue::map({})}) {
    const std::string text = value.description();
    EXPECT_NE(text.find_first_not_of("-0123456789"), std::string::npos) << text;
  }
}

TEST(AuthResultTO, FieldRules) {
  // claims must be a map or null; additionalProperties values must be strings. "AccessToken"
  // differs in case from the field, so it is skipped even when it holds a number. A user profile
  // needs an email, and an empty string is enough; a company needs its required booleans.
  expectCases<AuthResultTO>({
      {R"({"claims":null})", true},
      {R"({"claims":[]})", false},
      {R"({"claims":"x"})", false},
      {R"({"refreshTokenInfo":5})", false},
      {R"({"accessToken":5})", false},
      {R"({"AccessToken":5})", true},
      {R"({"additionalProperties":{"a":"1"}})", true},
      {R"({"additionalProperties":{"a":1}})", false},
      {R"({"additionalProperties":{"a":null}})", false},
      {R"({"additionalProperties":{"a":[]}})", false},
      {R"({"userProfileTO":null})", true},
      {R"({"userProfileTO":{"role":{"name":"USER"}}})", false},
      {R"({"userProfileTO":{"email":"","role":{"name":"USER"}}})", true},
      {R"({"deviceUserTO":{"company":{}}})", false},
  });
  // A null inside claims is kept as a null value rather than dropped.
  const auto nulled = server<AuthResultTO>(R"({"claims":{"x":null}})");
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled.value->claims->at("x").kind(), AnyJsonValue::Kind::null);
  const auto otherCase = server<AuthResultTO>(R"({"AccessToken":"t"})");
  // The differently cased key left accessToken empty.
  EXPECT_FALSE(otherCase.value->accessToken);
}

TEST(AuthResultTO, DumpMasksTheAccessTokenAndRefreshTokenId) {
  // dump replaces the access token and the refresh token's id with <masked>; maps print as
  // key-value lists whose keys come out sorted, exp before id, not in input order.
  const auto r = server<AuthResultTO>(
      R"({"accessToken":"eyJ.secret.sig","claims":{"username":"bob","exp":99},)"
      R"("refreshTokenInfo":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","exp":5}})");
  ASSERT_TRUE(r);
  const std::string text = dump(*r.value);
  EXPECT_EQ(text.find("eyJ.secret.sig"), std::string::npos);
  EXPECT_EQ(text.find("0f8fad5b"), std::string::npos);
  EXPECT_NE(text.find("accessToken: Optional(<masked>)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(refreshTokenInfo: Optional(["exp": 5, "id": <masked>]))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(claims: Optional(["exp": 99, "username": "bob"]))"), std::string::npos)
      << text;
}

// Decode with the plain reader, write, decode the output and write again; the second write must
// equal the first, so the writer's output is stable under rereading.
TEST(AuthResultTO, FullAnswerRoundTrips) {
  const std::string body =
      std::string(R"({"accessToken":"t","additionalProperties":{"k":"v"},"claims":{"iat":1},)") +
      R"("deviceUserTO":{"alternateIdList":[{"alternateId":"a","deviceUserId":")" + kUuid +
      R"("}],"company":{"callRecordingEnabled":true,"managerDataSync":false,)"
      R"("requireLocationInfo":true,"informacastToken":"ic"},"devices":[")" +
      kUuid +
      R"("],"emergencyResponseLocations":[],"lastAccess":12.5,"phoneNumber":{"phoneNumber":"555"}},)"
      R"("refreshTokenInfo":{"id":"x"},"userProfileTO":{"created":42,"email":"e","role":{"name":"R"}}})";
  const auto first = decode<AuthResultTO>(body, JsonReader::plain);
  ASSERT_TRUE(first) << first.message();
  const std::string written = toJson(*first.value);
  const auto second = decode<AuthResultTO>(written, JsonReader::plain);
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(toJson(*second.value), written);
  // Under the plain reader lastAccess is a number of seconds, 12.5 here.
  EXPECT_EQ(second.value->deviceUserTO->lastAccess->timeIntervalSinceReferenceDate, 12.5);
  // UUIDs are written back as lowercase text.
  EXPECT_EQ(second.value->deviceUserTO->devices->front().lowercasedString(), kUuid);
  // informacastToken's value "ic" must not appear quoted anywhere in the dump.
  EXPECT_EQ(dump(*second.value).find("\"ic\""), std::string::npos);
}

// ---- device user ---------------------------------------------------------------------------

TEST(DeviceUserTO, FieldRules) {
  // phoneNumber must be an object, and a company missing requireLocationInfo fails. heldUserId and
  // alternate ids must be UUID text, and a null list element fails. Under the server reader
  // lastAccess is ISO-8601 text that must carry milliseconds, and locationSetTime is a number.
  expectCases<DeviceUserTO>({
      {"{}", true},
      {R"({"alternateIdList":[],"devices":[],"emergencyResponseLocations":[]})", true},
      {R"({"phoneNumber":"+1 555 0100"})", false},
      {R"({"phoneNumber":{}})", true},
      {R"({"emergencyResponseLocations":[{}]})", false},
      {R"({"company":{"callRecordingEnabled":true,"managerDataSync":true}})", false},
      {R"({"currentEmergencyResponseLocation":{}})", true},
      {R"({"heldUserId":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})", true},
      {R"({"heldUserId":7})", false},
      {R"({"alternateIdList":[{"deviceUserId":"nope"}]})", false},
      {R"({"alternateIdList":[{}]})", true},
      {R"({"alternateIdList":[null]})", false},
      {R"({"lastAccess":"2024-01-31T08:15:30.250Z","locationSetTime":1706688930250})", true},
      {R"({"lastAccess":"2024-01-31T08:15:30Z"})", false},
  });
  const auto user =
      server<DeviceUserTO>(R"({"alternateIdList":[{}],"currentEmergencyResponseLocation":{}})");
  ASSERT_TRUE(user);
  // Empty nested objects are written back as "{}" rather than omitted.
  EXPECT_EQ(toJson(*user.value),
            R"({"alternateIdList":[{}],"currentEmergencyResponseLocation":{}})");
}

// ---- user profile, role and company --------------------------------------------------------

TEST(UserProfileTO, FieldRules) {
  // email and role.name are required strings, matched case-sensitively. created must be an
  // integer, so "42" fails, and lastLogin 1.5 and modified true also fail. lockoutStatus must be a
  // boolean and id UUID text. company may be null, but an empty one lacks its required booleans.
  // Extra role keys and a numeric phoneNumber are accepted.
  expectCases<UserProfileTO>({
      {R"({"email":"a","role":{"name":"n"}})", true},
      {R"({"role":{"name":"n"}})", false},
      {R"({"email":null,"role":{"name":"n"}})", false},
      {R"({"email":"a","role":{}})", false},
      {R"({"email":"a"})", false},
      {R"({"Email":"a","role":{"name":"n"}})", false},
      {R"({"email":"a","role":{"name":"n","text":null,"extra":1},"phoneNumber":5})", true},
      {R"({"email":"a","role":{"name":5}})", false},
      {R"({"email":"a","role":{"name":"n"},"created":42})", true},
      {R"({"email":"a","role":{"name":"n"},"created":"42"})", false},
      {R"({"email":"a","role":{"name":"n"},"lastLogin":1.5})", false},
      {R"({"email":"a","role":{"name":"n"},"modified":true})", false},
      {R"({"email":"a","role":{"name":"n"},"lockoutStatus":true})", true},
      {R"({"email":"a","role":{"name":"n"},"lockoutStatus":1})", false},
      {R"({"email":"a","role":{"name":"n"},"id":"42"})", false},
      {R"({"email":"a","role":{"name":"n"},"company":null})", true},
      {R"({"email":"a","role":{"name":"n"},"company":{}})", false},
  });
  // The JSON keys id and description fill the fields _id and _description, while "_id" and
  // "_description" in the body are skipped, which is why "x" does not fail as a UUID.
  const auto p = server<UserProfileTO>(
      std::string(R"({"email":"","role":{"name":"n"},"_id":"x","_description":"y","id":")") +
      kUuid + R"(","description":"d"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.value->email, "");
  EXPECT_EQ(p.value->_description, "d");
  EXPECT_EQ(p.value->_id->lowercasedString(), kUuid);
  // Only the required fields are set: toJson writes just those, and dump still lists each absent
  // field as nil.
  const UserProfileTO minimal{.email = "e", .role = UserRoleTO{"n", std::nullopt}};
  EXPECT_EQ(toJson(minimal), R"({"email":"e","role":{"name":"n"}})");
  EXPECT_NE(dump(minimal).find("_id: nil, "), std::string::npos);
}

TEST(CompanyTO, RequiredBooleans) {
  // callRecordingEnabled, managerDataSync and requireLocationInfo are required JSON booleans:
  // missing, null, "true" or 1 all fail. A null parentId, a numeric alternateDeviceUserId and a
  // name pass, while serviceProviderId "x" fails.
  expectCases<CompanyTO>({
      {R"({"callRecordingEnabled":false,"managerDataSync":false,"requireLocationInfo":false})",
       true},
      {"{}", false},
      {R"({"callRecordingEnabled":false,"managerDataSync":false,"requireLocationInfo":null})",
       false},
      {R"({"callRecordingEnabled":false,"managerDataSync":false,"requireLocationInfo":"true"})",
       false},
      {R"({"callRecordingEnabled":false,"managerDataSync":false,"requireLocationInfo":1})", false},
      {R"({"callRecordingEnabled":1,"managerDataSync":false,"requireLocationInfo":true})", false},
      {R"({"callRecordingEnabled":true,"managerDataSync":true,"requireLocationInfo":true,)"
       R"("parentId":null,"alternateDeviceUserId":5,"name":"n"})",
       true},
      {R"({"callRecordingEnabled":true,"managerDataSync":true,"requireLocationInfo":true,)"
       R"("serviceProviderId":"x"})",
       false},
  });
  const auto c = server<CompanyTO>(
      R"({"callRecordingEnabled":true,"managerDataSync":false,"requireLocationInfo":true,)"
      R"("description":"d","_description":"x","_id":"y","alternateDeviceUserId":true,)"
      R"("informacastToken":"tok","managerDataSyncKey":"key"})");
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c.value->_description, "d");
  // "_id" is skipped, and the body's alternateDeviceUserId does not fill alternateDeviceUserID, so
  // the true value is accepted and the field stays empty.
  EXPECT_FALSE(c.value->_id);
  EXPECT_FALSE(c.value->alternateDeviceUserID);
  // Keys are written in sorted order, and absent fields are left out.
  EXPECT_EQ(toJson(*c.value),
            R"({"callRecordingEnabled":true,"description":"d","informacastToken":"tok",)"
            R"("managerDataSync":false,"managerDataSyncKey":"key","requireLocationInfo":true})");
  const std::string text = dump(*c.value);
  // The search for key followed by a quote finds only the value printed as a string; the field
  // name managerDataSyncKey cannot match because of its capital K.
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(text.find("key\""), std::string::npos);
  EXPECT_NE(text.find("informacastToken: Optional(<masked>)"), std::string::npos) << text;
  EXPECT_NE(text.find("managerDataSyncKey: Optional(<masked>)"), std::string::npos) << text;
  EXPECT_NE(text.find("_description: Optional(\"d\")"), std::string::npos) << text;
}

// ---- address, location, ELIN ---------------------------------------------------------------

TEST(AddressTO, FieldRules) {
  // zipCode must be text; msagValid must be text, so a JSON boolean fails. latitude and longitude
  // must be numbers. companyId and id reject "x", while "_id" is skipped.
  expectCases<AddressTO>({
      {"{}", true},
      {R"({"zipCode":62704})", false},
      {R"({"msagValid":true})", false},
      {R"({"msagValid":"true"})", true},
      {R"({"latitude":"42"})", false},
      {R"({"longitude":false})", false},
      {R"({"companyId":"x"})", false},
      {R"({"id":"x"})", false},
      {R"({"_id":"x"})", true},
  });
  // "ZIPCODE" differs in case and does not overwrite zipCode. The integer 42 reads as 42.0, and
  // the leading zero of "02134" survives because the code is text.
  const auto a = server<AddressTO>(R"({"zipCode":"02134","latitude":42,"ZIPCODE":"x"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value->zipCode, "02134");
  EXPECT_EQ(a.value->latitude, 42.0);
  AddressTO onlyNormalized;
  onlyNormalized.normalizedAddress = "1 Main St";
  EXPECT_EQ(toJson(onlyNormalized), R"({"normalizedAddress":"1 Main St"})");
}

TEST(EmergencyResponseLocationTO, EmptyObjectIsTheAllAbsentValue) {
  const auto erl = server<EmergencyResponseLocationTO>("{}");
  ASSERT_TRUE(erl);
  // Comparing the dumps checks every field against the default value at once.
  EXPECT_EQ(dump(*erl.value), dump(EmergencyResponseLocationTO{}));
  EXPECT_EQ(toJson(EmergencyResponseLocationTO{}), "{}");
  const std::string text = dump(EmergencyResponseLocationTO{});
  // rfind from position 0 only matches at the start, so this checks the dump begins with the type
  // name and its first fields.
  EXPECT_EQ(text.rfind("EmergencyResponseLocationTO(address: nil, addressEntityName: nil, ", 0),
            0u);
  EXPECT_NE(text.find("personal: nil, supplementalData: nil)"), std::string::npos);
}

TEST(EmergencyResponseLocationTO, FieldRules) {
  // personal and orgNameOverriddenByBuilding must be booleans, and address must be an object.
  // elin's phoneNumber must be text, and its time needs milliseconds. The deviceUserId has one
  // digit too few in its last group and fails. Unknown keys are skipped at any depth.
  expectCases<EmergencyResponseLocationTO>({
      {R"({"personal":true})", true},
      {R"({"personal":1})", false},
      {R"({"orgNameOverriddenByBuilding":"false"})", false},
      {R"({"geoCoords":null})", true},
      {R"({"normalizedGeoCoords":{"latitude":"42"}})", false},
      {R"({"address":[]})", false},
      {R"({"elin":{"phoneNumber":5551234}})", false},
      {R"({"elin":{"time":"2024-01-31T08:15:30Z"}})", false},
      {R"({"deviceUserId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5"})", false},
      {R"({"name":"HQ","extra":{"nested":{"deeper":true}}})", true},
  });
  // "id" fills _id while "_id" is skipped, and an empty geoCoords object is present with every
  // field empty. Integer coordinates read as doubles. elin's null time stays empty, and its
  // unknown "other" key is skipped.
  const auto erl = server<EmergencyResponseLocationTO>(
      std::string(R"({"id":")") + kUuid +
      R"(","_id":"ignored","geoCoords":{},"normalizedGeoCoords":{"latitude":42,"longitude":-87},)"
      R"("address":{"normalizedAddress":"1 Main St, Springfield"},"name":"HQ",)"
      R"("addressEntityName":"Building 1","elin":{"message":"m","time":null,"other":1}})");
  ASSERT_TRUE(erl) << erl.message();
  const auto& e = *erl.value;
  EXPECT_EQ(e._id->lowercasedString(), kUuid);
  ASSERT_TRUE(e.geoCoords);
  EXPECT_FALSE(e.geoCoords->country || e.geoCoords->latitude || e.geoCoords->longitude);
  EXPECT_EQ(e.normalizedGeoCoords->latitude, 42.0);
  EXPECT_EQ(e.normalizedGeoCoords->longitude, -87.0);
  EXPECT_EQ(e.address->normalizedAddress, "1 Main St, Springfield");
  EXPECT_FALSE(e.elin->time);
  // Nested records print inside Optional(...) within the parent's dump.
  EXPECT_NE(dump(e).find("address: Optional(AddressTO(backendProvider: nil, "), std::string::npos);
  // Round trip through the writer.
  const auto again = server<EmergencyResponseLocationTO>(toJson(e));
  ASSERT_TRUE(again);
  EXPECT_EQ(toJson(*again.value), toJson(e));
}

TEST(ElinTO, FieldRules) {
  // Every ElinTO field may be null; phoneNumber must be text; unknown keys holding any value are
  // skipped.
  expectCases<ElinTO>({
      {"{}", true},
      {R"({"message":null,"originId":null,"phoneNumber":null,"status":null,"time":null})", true},
      {R"({"phoneNumber":5551234})", false},
      {R"({"status":"ok","x":[1]})", true},
  });
}

// ---- client downloads ----------------------------------------------------------------------

TEST(ClientDownloadTO, ListAnswer) {
  // decodeList reads a JSON array of records; empty objects are valid entries, and unknown keys
  // such as "unknown" do not appear in the written form.
  const auto list = decodeList<ClientDownloadTO>(
      R"([{},{},{"clientBuildNumber":"2.1-57","clientName":"kestro","clientVersion":"2.1",)"
      R"("downloadLink":"https://dl.example.com/k.deb","osName":"LINUX","releaseDate":1700000000000,)"
      R"("size":"12 MB","unknown":true}])",
      JsonReader::plain);
  ASSERT_TRUE(list) << list.message();
  const auto& third = list.value->at(2);
  EXPECT_EQ(third.downloadLink, "https://dl.example.com/k.deb");
  // The large millisecond count is kept exact.
  EXPECT_EQ(third.releaseDate, 1700000000000);
  // The writer escapes each '/' as "\/".
  EXPECT_EQ(toJson(third),
            R"({"clientBuildNumber":"2.1-57","clientName":"kestro","clientVersion":"2.1",)"
            R"("downloadLink":"https:\/\/dl.example.com\/k.deb","osName":"LINUX",)"
            R"("releaseDate":1700000000000,"size":"12 MB"})");
  // One element with a numeric clientVersion fails the whole list.
  EXPECT_FALSE(decodeList<ClientDownloadTO>(R"([{"clientVersion":2}])", JsonReader::plain));
}

}  // namespace
}  // namespace kestro
