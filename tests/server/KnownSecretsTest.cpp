#include "server/KnownSecrets.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <cstdio>
#include <string>

#include "logging/LogManager.h"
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

// A log line is written escaped: an escape must not spell a secret with the text beside it. Masked
// in the line as it is written, whatever the escape, for a remembered secret and a call's own.
TEST(KnownSecretsTest, NoEscapeWritesASecretWhole) {
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string written;  // escapedLogText() of the masked text
  };
  // "\x1a" and the rest of the secret after its 'a'.
  const std::string spelled = "\x1a" + std::string("1b2c3d4e5f6a7b8");
  const Case cases[] = {
      {"TAB before the rest", "tok-7Hq2xY", "body \tok-7Hq2xY end", "body <masked> end"},
      {"line break before the rest", "n0-secret-7Hq2", "a\n0-secret-7Hq2 b", "a<masked> b"},
      {"escape character", "1b[0m-secret", "x\x1b[0m-secret y", "x<masked> y"},
      {"NUL", "00-token-9Kq", std::string("x\0-token-9Kq", 12), "x<masked>"},
      {"next line (C1)", "u0085-secret-1", "x\xC2\x85-secret-1", "x<masked>"},
      {"line separator", "u2028-token-42", "x\xE2\x80\xA8-token-42", "x<masked>"},
      {"escape after the start", "secret-4Kp9\\r", "secret-4Kp9\r", "<masked>"},
      {"percent-encoded form", "tok 7Hq2xY", "\tok%207Hq2xY", "<masked>"},
      {"doubled backslash", "a\\\\b-secret-7", "a\\b-secret-7", "<masked>"},
      // A server's long answer that spells it at every control byte: each place on its own.
      {"again and again", "a1b2c3d4e5f6a7b8", spelled + spelled + spelled,
       "<masked><masked><masked>"},
      // A secret holding '<' that an escape spells with the mask text beside it; a text that still
      // does after a few rounds is masked whole.
      {"escape beside the mask text", "\\t<masked>", "a\t\t<masked> z", "a<masked> z"},
      {"escapes beside the mask text", "\\t<masked>", "a\t\t\t\t\t\t<masked> z", "<masked>"},
      // Escapes that spell no secret are left as they are.
      {"no secret", "tok-7Hq2xY", "line\tok-7Hq2 x", "line\\tok-7Hq2 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnownSecrets known;
    known.remember(c.secret);
    const std::string remembered = escapedLogText(known.masked(c.text));
    EXPECT_EQ(remembered, c.written);
    EXPECT_EQ(escapedLogText(KnownSecrets().masked(c.text, {c.secret})), c.written);
  }
}

// The answer fuzzer's find: a body with a TAB before the call's token less its first letter. The
// debug description is written with no part of the token that spells it whole.
TEST(KnownSecretsTest, ADebugDescriptionWritesNoTokenWholeThroughAnEscape) {
  const std::string token = "tok-7Hq2xY";
  ApiRequest request;
  request.secrets = {token};
  request.headers = {{"Authorization", "Bearer " + token}};
  ApiResponse response;
  response.status = 200;
  response.body = "\tok-7Hq2xY";
  response.headers = {{"X-Echo", "\tok-7Hq2xY"}};
  response.sent = std::make_shared<SentRequest>(SentRequest{request, "https://127.0.0.1/x"});
  const std::string written = escapedLogText(response.debugDescription());
  EXPECT_EQ(written.find(token), std::string::npos) << written;
  EXPECT_NE(written.find("[Body]: <masked>"), std::string::npos) << written;
}

}  // namespace
}  // namespace kestro
