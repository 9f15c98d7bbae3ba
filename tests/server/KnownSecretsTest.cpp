#include "server/KnownSecrets.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <cstdio>
#include <string>

#include "records/AuthResultTO.h"
#include "records/Coding.h"
#include "records/EmergencyResponseLocationTO.h"
#include "server/ApiClient.h"
#include "server/JsonWebToken.h"

namespace kestro {
namespace {

TEST(KnownSecretsTest, MasksEveryRememberedSecretAlsoPercentEncoded) {
  KnownSecrets known;
  known.remember("tok-1234 5678");
  known.remember("tok-1234");  // held inside the first: the longer one is masked whole
  known.remember("short");     // no issued secret is this short
  EXPECT_EQ(known.count(), 2u);
  EXPECT_EQ(known.masked("a tok-1234 5678, b tok-1234, c tok-1234%205678, d short"),
            "a <masked>, b <masked>, c <masked>, d short");
}

TEST(KnownSecretsTest, KeepsTheLatestAndDropsTheOldest) {
  KnownSecrets known;
  auto secret = [](std::size_t i) { return "secret-" + std::to_string(1000 + i); };
  for (std::size_t i = 0; i < KnownSecrets::kCapacity; ++i) known.remember(secret(i));
  known.remember(secret(0));  // held again: now the newest
  known.remember(secret(KnownSecrets::kCapacity));
  EXPECT_EQ(known.count(), KnownSecrets::kCapacity);
  EXPECT_EQ(known.masked(secret(0)), "<masked>");
  EXPECT_EQ(known.masked(secret(1)), secret(1));  // the oldest went
  EXPECT_EQ(known.masked(secret(2)), "<masked>");
  EXPECT_EQ(known.masked(secret(KnownSecrets::kCapacity)), "<masked>");
}

// A run renews its tokens for months: whatever the count, the device secret and the tokens it
// holds now stay masked, and the replaced ones age out as before.
TEST(KnownSecretsTest, HeldSecretsOutlastAnyNumberOfRenewals) {
  KnownSecrets& known = KnownSecrets::shared();
  const std::string deviceSecret = "device-secret-0123456789";
  known.hold(KnownSecrets::Held::deviceSecret, {deviceSecret});
  auto token = [](int i) { return "eyJ.renewed-token-" + std::to_string(i) + ".sig"; };
  auto refreshId = [](int i) {
    char text[37];
    std::snprintf(text, sizeof text, "0f8fad5b-d9cb-469f-a165-%012d", i);
    return std::string(text);
  };
  auto exchangeToken = [](int i) { return "exchange-token-" + std::to_string(i); };
  constexpr int kRenewals = 4 * int(KnownSecrets::kCapacity);
  JsonWebToken jwt;
  for (int i = 0; i < kRenewals; ++i) {
    jwt.update(*decode<AuthResultTO>(R"({"accessToken":")" + token(i) +
                                         R"(","refreshTokenInfo":{"id":")" + refreshId(i) + "\"}}",
                                     JsonReader::server)
                    .value);
    known.hold(KnownSecrets::Held::exchangeToken, {exchangeToken(i)});
  }
  const int last = kRenewals - 1;
  for (const std::string& held :
       {deviceSecret, token(last), refreshId(last), exchangeToken(last),
        QUrl::toPercentEncoding(QString::fromStdString(deviceSecret)).toStdString()}) {
    EXPECT_EQ(known.masked("echo " + held), "echo <masked>") << held;
  }
  // The refresh-token id in the other case it is written in.
  EXPECT_EQ(known.masked(QString::fromStdString(refreshId(last)).toUpper().toStdString()),
            "<masked>");
  // Replaced by the last renewal: masked still; from the first renewals: gone.
  EXPECT_EQ(known.masked(token(last - 1)), "<masked>");
  EXPECT_EQ(known.masked(token(0)), token(0));
}

// After a renewal the call carries only the new token; an answer that echoes the one it replaced
// is masked all the same.
TEST(KnownSecretsTest, AnswerEchoingAReplacedTokenIsMasked) {
  const std::string first = "eyJ.first-token.sig";
  const std::string second = "eyJ.second-token.sig";
  const std::string refreshId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  JsonWebToken jwt;
  jwt.update(*decode<AuthResultTO>(R"({"accessToken":")" + first +
                                       R"(","refreshTokenInfo":{"id":")" + refreshId + "\"}}",
                                   JsonReader::server)
                  .value);
  jwt.update(
      *decode<AuthResultTO>(R"({"accessToken":")" + second + "\"}", JsonReader::server).value);

  ApiRequest request;
  request.secrets = {second};
  ApiResponse response;
  response.status = 401;
  response.body = "replaced " + first + " by " + second + ", refresh id 0F8FAD5B-D9CB-469F-" +
                  "A165-70867728950E";
  response.headers = {{"X-Old", first}};
  response.sent = std::make_shared<SentRequest>(SentRequest{request, "https://127.0.0.1/x"});
  const std::string description = response.debugDescription();
  EXPECT_NE(description.find("replaced <masked> by <masked>, refresh id <masked>"),
            std::string::npos)
      << description;
  EXPECT_NE(description.find("X-Old: <masked>"), std::string::npos) << description;

  // The date decoding names the value it refused.
  Decoded<EmergencyResponseLocationTO> erl;
  response.status = 200;
  response.body = R"({"elin":{"time":")" + first + "\"}}";
  EXPECT_EQ(readAnswer(response, JsonReader::server, erl),
            "cannot decode the answer: Cannot decode date string <masked> (at elin.time)");
}

}  // namespace
}  // namespace kestro
