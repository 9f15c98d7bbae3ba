/*
 * Tests KestroServiceClient::discover against a local reference HTTPS server. SetUp trusts the
 * server's CA, points the client and an AuthServiceClient at the server, and logs in to get a
 * bearer token. Each test then calls discover with a request that carries only the device id,
 * waits for the callback, and checks the ERL, the success flag, the status, the request the server
 * recorded and the log. A parameterized suite replaces the server's answer with bad ones and
 * checks that the callback runs once with an empty ERL.
 */
#include "server/KestroServiceClient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ReportTestSupport.h"
#include "records/Coding.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using test::waitFor;

// The method and path under which the reference server records requests and accepts answer
// overrides.
constexpr const char* kDiscover = "POST /kestro-service/locations/discover";

class KestroServiceClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The CA is added before any request, so that both the login and discover can reach the test
    // server.
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    client.endpoint = server.baseUrl();
    AuthServiceClient auth;
    auth.endpoint = server.baseUrl();
    int status = 0;
    // The login answers asynchronously. waitFor blocks until its callback has stored a status, and
    // the token stays empty if the answer had none.
    auth.loginWithStatus(DeviceLoginTO{*Uuid::parse(kId), "secret", std::nullopt},
                         [&](int s, const AuthResultTO& result) {
                           status = s;
                           token = result.accessToken.value_or("");
                         });
    ASSERT_TRUE(waitFor([&] { return status != 0; }));
    ASSERT_EQ(status, 200);
  }

  // Cached connections are dropped after each test, so the next test opens its own connections.
  void TearDown() override { HttpTransport::manager().clearConnectionCache(); }

  struct Outcome {
    std::optional<EmergencyResponseLocationTO> erl;
    bool succeeded = false;
    int status = 0;
    int calls = 0;
  };

  // The callback is counted so that a test can check the client answers exactly once.
  Outcome discover(const NetMonitorLocationRequestTO& request) {
    Outcome outcome;
    client.discover(request, token,
                    [&](const EmergencyResponseLocationTO& erl, bool ok, int status) {
                      outcome.erl = erl;
                      outcome.succeeded = ok;
                      outcome.status = status;
                      ++outcome.calls;
                    });
    EXPECT_TRUE(waitFor([&] { return outcome.calls > 0; }));
    return outcome;
  }

  static NetMonitorLocationRequestTO onlyDeviceId() {
    NetMonitorLocationRequestTO request;
    // Parsed from the lower-case kId; the body check below shows it is sent in upper case.
    request.deviceId = Uuid::parse(kId);
    return request;
  }

  static constexpr const char* kId = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  test::RefServer server;
  KestroServiceClient client;
  std::string token;
};

TEST_F(KestroServiceClientTest, PostsTheRecordWithTheBearerTokenAndDecodesTheErl) {
  test::LogCapture log;
  Outcome outcome = discover(onlyDeviceId());
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.status, 200);
  ASSERT_TRUE(outcome.erl && outcome.erl->address);
  EXPECT_EQ(outcome.erl->address->normalizedAddress, "1 MAIN ST, SPRINGFIELD");
  EXPECT_EQ(outcome.erl->normalizedGeoCoords->latitude, 40.5);

  EXPECT_EQ(test::logged(log, "INFO", "Sending NetDisco request"), 1u);
  // The exchange is logged in full at verbose level, the bearer token masked.
  EXPECT_EQ(log.count(server.baseUrl() + "/kestro-service/locations/discover"), 1u) << log.all();
  // The token must not appear anywhere in the log, even though its request line is logged in full.
  EXPECT_EQ(log.count(token), 0u);

  auto requests = server.requestsTo(kDiscover);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/kestro-service/locations/discover");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Only the field that was set is serialised, so the body holds the device id alone.
  EXPECT_EQ(requests[0].body, R"({"deviceId":"6F9619FF-8B86-D011-B42D-00CF4FC964FF"})");
}

TEST_F(KestroServiceClientTest, AnswerWithoutAnyErlKeySucceedsWithTheEmptyErl) {
  // An answer that has none of the ERL's keys still decodes, to a default ERL, and counts as a
  // success.
  server.setErl(R"({"unrelated":1})");
  Outcome outcome = discover(onlyDeviceId());
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(dump(*outcome.erl), dump(EmergencyResponseLocationTO{}));
}

// One bad answer: the override the server sends, and the status written the way the error line
// writes it, which is Optional(n) when a status came.
struct FailureCase {
  const char* name;
  Override answer;
  const char* status;  // as the error line writes it
};

// Lets gtest print a case by its name.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class KestroServiceClientFailureTest : public KestroServiceClientTest,
                                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KestroServiceClientFailureTest, FailureHandsTheEmptyErlOnce) {
  server.setOverride(kDiscover, GetParam().answer);
  test::LogCapture log;
  Outcome outcome = discover(onlyDeviceId());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.succeeded);
  // The reported status is the override's status, or 200 when the override sets none, as with
  // Malformed.
  EXPECT_EQ(outcome.status, GetParam().answer.status.value_or(200));
  EXPECT_EQ(dump(*outcome.erl), dump(EmergencyResponseLocationTO{}));
  // Each failure gives exactly one ERROR line with the URL and status, and one DEBUG line with the
  // error.
  EXPECT_EQ(test::logged(log, "ERROR",
                         "Error accessing " + server.baseUrl() +
                             "/kestro-service/locations/discover. Status: " + GetParam().status),
            1u)
      << log.all();
  EXPECT_EQ(test::logged(log, "DEBUG", "Error: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, KestroServiceClientFailureTest,
    ::testing::Values(
        FailureCase{"EmptyBodyAt200", Override::empty(200), "Optional(200)"},
        FailureCase{"EmptyBodyAt204", Override::empty(204), "Optional(204)"},
        FailureCase{"Unauthorized", Override::withStatus(401, "{}"), "Optional(401)"},
        FailureCase{"ServerError", Override::withStatus(500, R"({"name":"x"})"), "Optional(500)"},
        FailureCase{"Malformed", Override::malformed(), "Optional(200)"},
        FailureCase{"WrongFieldType", Override::withStatus(200, R"({"name":42})"), "Optional(200)"},
        FailureCase{"UndecodableDate",
                    Override::withStatus(200, R"({"elin":{"time":"yesterday"}})"),
                    "Optional(200)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KestroServiceClientTest, AnswerThatEchoesTheTokenIsLoggedMasked) {
  struct Case {
    const char* contentType;
    std::string body;
  };
  // For both a plain-text and a JSON body, the echoed token is replaced with <masked> in the log.
  const Case cases[] = {{"text/plain", "invalid token " + token},
                        {"application/json", R"({"error":"invalid token )" + token + "\"}"}};
  for (const auto& c : cases) {
    server.setOverride(kDiscover, Override{401, c.body, c.contentType, {}, {}});
    test::LogCapture log;
    Outcome outcome = discover(onlyDeviceId());
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(log.count("invalid token <masked>"), 1u) << log.all();
    EXPECT_EQ(log.count(token), 0u) << log.all();
  }
}

// A 2xx answer that does not decode may quote the token; the parser's message quotes the body.
TEST_F(KestroServiceClientTest, UndecodableAnswerThatEchoesTheTokenIsLoggedCutAndMasked) {
  const std::string bodies[] = {
      R"({"name":"invalid token )" + token,       // the parser quotes what it last read
      R"({"name":"x"} invalid token )" + token,   // text after the record
      R"({"elin":{"time":")" + token + R"("}})",  // the date error names the value
  };
  for (const std::string& body : bodies) {
    server.setOverride(kDiscover, Override::withStatus(200, body));
    test::LogCapture log;
    Outcome outcome = discover(onlyDeviceId());
    EXPECT_FALSE(outcome.succeeded);
    // The decode error is logged, but without the parser's "last read" quote, and the token
    // appears nowhere in the log.
    EXPECT_EQ(test::logged(log, "DEBUG", "Error: cannot decode the answer: "), 1u) << log.all();
    EXPECT_EQ(log.count("last read"), 0u) << log.all();
    EXPECT_EQ(log.count(token), 0u) << log.all();
  }
}

TEST_F(KestroServiceClientTest, NoServerHandsTheEmptyErl) {
  // With the server stopped there is no HTTP status, so the callback gets -1 and the error line
  // writes the status as nil.
  server.stop();
  test::LogCapture log;
  Outcome outcome = discover(onlyDeviceId());
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(test::logged(log, "ERROR", "Error accessing "), 1u);
  EXPECT_EQ(log.count(". Status: nil"), 1u) << log.all();
  EXPECT_EQ(dump(*outcome.erl), dump(EmergencyResponseLocationTO{}));
}

}  // namespace
}  // namespace kestro
