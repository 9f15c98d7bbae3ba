// KESTRO_EXTRA_CA_FILE, read once per process: alone in its executable, so that it is set before
// anything asks for the trusted certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "ServerTestSupport.h"
#include "http/HttpLogRequestPerformer.h"
#include "server/ApiClient.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> postLogs(const test::RefServer& server) {
  return test::postOneLogEntry(server.baseUrl() + "/logs", 15s).value_or("no outcome");
}

// A private deployment's CA serves the API calls and the web log sink alike.
TEST(ExtraCaFileTest, TheApiCallsAndTheWebLogSinkTrustIt) {
  test::RefServer deployment;
  test::RefServer stranger;  // its CA is in no file
  ASSERT_EQ(setenv("KESTRO_EXTRA_CA_FILE", deployment.caFile().c_str(), 1), 0);
  deployment.setOverride("POST /logs", test::Override::withStatus(200));
  stranger.setOverride("POST /logs", test::Override::withStatus(200));

  std::optional<ApiResponse> response;
  ApiRequest request;
  request.urlText = deployment.baseUrl() + "/tessil.info";
  ApiClient::send(request, [&](const ApiResponse& r) { response = r; });
  ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }));
  EXPECT_EQ(response->status, 200) << response->transportError;

  EXPECT_EQ(postLogs(deployment), std::nullopt);
  EXPECT_EQ(deployment.requestsTo("POST /logs").size(), 1u);
  const std::optional<std::string> sinkRefusal = postLogs(stranger);
  ASSERT_NE(sinkRefusal, std::nullopt);
  EXPECT_TRUE(stranger.requestsTo("POST /logs").empty());

  // Refused for the CA it is signed by; the host name, which it has right, is not blamed.
  std::optional<ApiResponse> refused;
  ApiRequest toStranger;
  toStranger.urlText = stranger.baseUrl() + "/tessil.info";
  ApiClient::send(toStranger, [&](const ApiResponse& r) { refused = r; });
  ASSERT_TRUE(test::waitFor([&] { return refused.has_value(); }));
  EXPECT_THAT(refused->transportError, ::testing::StartsWith("Server certificate refused: "));
  for (const std::string& why : {refused->transportError, *sinkRefusal}) {
    EXPECT_THAT(why, ::testing::HasSubstr("issuer")) << why;
    EXPECT_THAT(why, ::testing::Not(::testing::HasSubstr("host name"))) << why;
  }
  EXPECT_TRUE(stranger.requestsTo("GET /tessil.info").empty());
  unsetenv("KESTRO_EXTRA_CA_FILE");
}

}  // namespace
}  // namespace kestro
