// Answers past their size bound, against the reference server streaming a body that never ends,
// as it is or gzip-encoded.
#include "logging/AnswerBound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtGlobal>
#include <algorithm>
#include <mutex>
#include <vector>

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

// Qt's own warnings while it lives, from any thread.
class QtMessages {
public:
  QtMessages() { previous_ = qInstallMessageHandler(&QtMessages::record); }
  ~QtMessages() {
    qInstallMessageHandler(previous_);
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(mutex_);
    seen_.push_back(message.toStdString());
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> seen_;
  QtMessageHandler previous_;
};

// Aborting a reply that Qt already failed warns of a second error.
constexpr const char* kSecondError = "must only be called once";

// The endless body as it is, and gzip-encoded: a run of one byte that Qt decodes as it arrives.
Override endless(bool gzipped, std::string head) {
  return gzipped ? Override::endlessGzipped(std::move(head)) : Override::endless(std::move(head));
}

// Why a call past its bound failed. Of a gzip bomb, Qt's own check keeps nothing to show.
std::string stopped(std::int64_t bound, bool gzipped) {
  return "answer larger than " + AnswerBound::sizeText(bound) +
         (gzipped ? " once decoded, or not decodable" : "") + "; transfer stopped";
}

// The log's words for it: how the body began, where anything of it was kept.
std::string stoppedLine(std::int64_t bound, bool gzipped, const std::string& began) {
  return stopped(bound, gzipped) + (gzipped ? "" : "; it began: " + began);
}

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
    EXPECT_TRUE(test::waitFor([&] { return response.has_value(); }, 10s));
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
    bool gzipped;
    std::int64_t bound;
    std::string began;
    // Gzip-encoded at an ordinary ratio, below Qt's check: stopped as a plain body is.
    bool gzippedText = false;
  };
  const Case cases[] = {
      {"login naming a token", "POST", "/auth-service/login/device",
       R"({"accessToken":"kat.never-logged","claims":)", false, AnswerBound::kServiceAnswer,
       "<masked>"},
      {"login, gzipped", "POST", "/auth-service/login/device",
       R"({"accessToken":"kat.never-logged","claims":)", true, AnswerBound::kServiceAnswer, ""},
      {"update list", "GET", "/admin-service/client/downloads", R"([{"clientName":"kestro-a"},)",
       false, AnswerBound::kUpdateList, R"([{"clientName":"kestro-a"},xxx)"},
      {"update list, gzipped", "GET", "/admin-service/client/downloads",
       R"([{"clientName":"kestro-a"},)", true, AnswerBound::kUpdateList, ""},
      {"update list, gzipped text", "GET", "/admin-service/client/downloads",
       R"([{"clientName":"kestro-a"},)", false, AnswerBound::kUpdateList,
       R"([{"clientName":"kestro-a"},)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setOverride(
        std::string(c.method) + " " + c.path,
        c.gzippedText ? Override::endlessGzippedText(c.head) : endless(c.gzipped, c.head));
    test::LogCapture log;
    QtMessages qt;
    const ApiResponse response = call(c.method, c.path, c.bound);
    EXPECT_FALSE(response.hasResponse());
    EXPECT_EQ(response.transportError, stopped(c.bound, c.gzipped));
    EXPECT_THAT(response.debugDescription(), HasSubstr("[Response]: None"));
    EXPECT_EQ(log.count("[ERROR] ApiClient - call() - line "), 1u) << log.all();
    EXPECT_EQ(log.count(stoppedLine(c.bound, c.gzipped, c.began)), 1u) << log.all();
    EXPECT_EQ(log.count("it began"), c.gzipped ? 0u : 1u);
    EXPECT_EQ(log.count("never-logged"), 0u);
    expectShortLines(log);
    EXPECT_EQ(qt.count(kSecondError), 0u);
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
  for (const bool gzipped : {false, true}) {
    SCOPED_TRACE(gzipped ? "gzipped" : "plain");
    server->setOverride("GET /tessil.info", endless(gzipped, "tessil.api.url=https://a.test\n"));
    delegate.notices.clear();
    test::LogCapture log;
    QtMessages qt;
    TessilInfo info;
    bool failed = false;
    info.populate(
        server->baseUrl(), [] { ADD_FAILURE() << "completed"; }, [&] { failed = true; });
    // Well inside the 60 s time-out.
    ASSERT_TRUE(test::waitFor([&] { return failed; }, 10s));
    EXPECT_FALSE(info.apiUrl);
    EXPECT_EQ(delegate.count("Host connection error"), 1u);
    EXPECT_EQ(log.count("Server configuration not loaded: tessil.info " +
                        stoppedLine(AnswerBound::kConfiguration, gzipped,
                                    "tessil.api.url=https://a.test xxx")),
              1u)
        << log.all();
    EXPECT_EQ(log.count("it began"), gzipped ? 0u : 1u);
    expectShortLines(log);
    EXPECT_EQ(qt.count(kSecondError), 0u);
  }
}

TEST_F(AnswerBoundTest, TheWebLogSinkStopsAnEndlessReply) {
  for (const bool gzipped : {false, true}) {
    SCOPED_TRACE(gzipped ? "gzipped" : "plain");
    server->setOverride("POST /logs", endless(gzipped, R"({"stored":)"));
    QtMessages qt;
    const auto outcome = test::postOneLogEntry(server->baseUrl() + "/logs", 10s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_THAT(**outcome,
                StartsWith(stoppedLine(AnswerBound::kServiceAnswer, gzipped, R"({"stored":xxx)")));
    EXPECT_EQ((*outcome)->find("it began") != std::string::npos, !gzipped);
    EXPECT_LT((*outcome)->size(), 300u);
    EXPECT_EQ(qt.count(kSecondError), 0u);
  }
}

}  // namespace
}  // namespace kestro
