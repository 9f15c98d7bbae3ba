// Answers past their size bound, against the reference server streaming a body that never ends.
#include "logging/AnswerBound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "ServerTestSupport.h"
#include "logging/HttpLogRequestPerformer.h"
#include "server/ApiClient.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class AnswerBoundTest : public test::ServerFixture {
protected:
  ApiResponse call(const std::string& method, const std::string& path, std::int64_t bound) {
    ApiRequest request;
    request.method = method;
    request.urlText = server->baseUrl() + path;
    request.maxAnswerBytes = bound;
    request.operation = "call()";
    std::optional<ApiResponse> response;
    ApiClient::send(request, [&](const ApiResponse& r) { response = r; });
    // Well inside the 60 s time-out: the bound, not the clock, ends the call.
    EXPECT_TRUE(test::waitFor([&] { return response.has_value(); }, 30s));
    return response.value_or(ApiResponse{});
  }

  // No line carries more than an excerpt of the answer.
  static void expectShortLines(test::LogCapture& log) {
    for (const std::string& line : log.lines())
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
  }
};

TEST(AnswerBoundTextTest, ExcerptsAreOneShortLine) {
  EXPECT_EQ(AnswerBound::excerpt("a=b\r\nc\td"), "a=b  c d");
  EXPECT_EQ(AnswerBound::excerpt(std::string(500, 'x'), 10), "xxxxxxxxxx…");
  // A character cut in two is left out, not shown broken.
  EXPECT_EQ(AnswerBound::excerpt("ab\xC3\xA9", 3), "ab…");
  EXPECT_EQ(AnswerBound::excerpt("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(AnswerBound::sizeText(AnswerBound::kConfiguration), "64 KiB");
  EXPECT_EQ(AnswerBound::sizeText(AnswerBound::kUpdateList), "8 MiB");
  EXPECT_EQ(AnswerBound::sizeText(1000), "1000 bytes");
}

// The service calls fail like a time-out, long before it, and the log shows only how the answer
// began, masked as a body would be.
TEST_F(AnswerBoundTest, EndlessServiceAnswersFailAsTheyArrive) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string head;
    std::int64_t bound;
    std::string logged;
  };
  const Case cases[] = {
      {"login naming a token", "POST", "/auth-service/login/device",
       R"({"accessToken":"kat.never-logged","claims":)", AnswerBound::kServiceAnswer,
       "answer larger than 1 MiB; transfer stopped; it began: <masked>"},
      {"update list", "GET", "/admin-service/client/downloads", R"([{"clientName":"kestro-a"},)",
       AnswerBound::kUpdateList,
       R"(answer larger than 8 MiB; transfer stopped; it began: [{"clientName":"kestro-a"},xxx)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setOverride(std::string(c.method) + " " + c.path, Override::endless(c.head));
    test::LogCapture log;
    const ApiResponse response = call(c.method, c.path, c.bound);
    EXPECT_FALSE(response.hasResponse());
    EXPECT_EQ(response.transportError,
              "answer larger than " + AnswerBound::sizeText(c.bound) + "; transfer stopped");
    EXPECT_THAT(response.debugDescription(), HasSubstr("[Response]: None"));
    EXPECT_EQ(log.count("[ERROR] ApiClient - call() - line "), 1u) << log.all();
    EXPECT_EQ(log.count(c.logged), 1u) << log.all();
    EXPECT_EQ(log.count("never-logged"), 0u);
    expectShortLines(log);
  }
}

// Each kind reads answers up to its own bound.
TEST_F(AnswerBoundTest, AnswersUpToTheirBoundAreRead) {
  struct Case {
    std::size_t size;
    std::int64_t bound;
    bool read;
  };
  const std::size_t updateListSize = 1536 * 1024;
  const Case cases[] = {
      {std::size_t(AnswerBound::kServiceAnswer), AnswerBound::kServiceAnswer, true},
      {std::size_t(AnswerBound::kServiceAnswer) + 1, AnswerBound::kServiceAnswer, false},
      {updateListSize, AnswerBound::kUpdateList, true},
      {updateListSize, AnswerBound::kServiceAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.bound));
    server->setOverride("GET /admin-service/client/downloads",
                        Override::withStatus(200, std::string(c.size, 'a')));
    const ApiResponse response = call("GET", "/admin-service/client/downloads", c.bound);
    EXPECT_EQ(response.status, c.read ? 200 : -1) << response.transportError;
    EXPECT_EQ(response.body.size(), c.read ? c.size : 0u);
  }
}

// The configuration is a few lines: an endless one is a failed fetch the user hears of.
TEST_F(AnswerBoundTest, AnEndlessConfigurationIsAFailedFetch) {
  server->setOverride("GET /tessil.info", Override::endless("tessil.api.url=https://a.test\n"));
  test::LogCapture log;
  TessilInfo info;
  bool failed = false;
  info.populate(
      server->baseUrl(), [] { ADD_FAILURE() << "completed"; }, [&] { failed = true; });
  ASSERT_TRUE(test::waitFor([&] { return failed; }, 30s));
  EXPECT_FALSE(info.apiUrl);
  EXPECT_EQ(delegate.count("Host connection error"), 1u);
  EXPECT_EQ(log.count("Server configuration not loaded: tessil.info answer larger than 64 KiB; "
                      "transfer stopped; it began: tessil.api.url=https://a.test xxx"),
            1u)
      << log.all();
  expectShortLines(log);
}

TEST_F(AnswerBoundTest, TheWebLogSinkStopsAnEndlessReply) {
  server->setOverride("POST /logs", Override::endless(R"({"stored":)"));
  const auto outcome = test::postOneLogEntry(server->baseUrl() + "/logs", 30s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_THAT(**outcome,
              StartsWith(R"(answer larger than 1 MiB; transfer stopped; it began: {"stored":xxx)"));
  EXPECT_LT((*outcome)->size(), 300u);
}

}  // namespace
}  // namespace kestro
