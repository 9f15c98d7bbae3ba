// Answers past their size bound, against the reference server streaming a body that never ends,
// as it is or gzip-encoded, with a success or an error status; and the encodings of answers that
// end.
#include "http/AnswerBound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtGlobal>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "ServerTestSupport.h"
#include "http/HttpLogRequestPerformer.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "records/EmergencyResponseLocationTO.h"
#include "records/NetMonitorLocationRequestTO.h"
#include "refserver/RawTlsServer.h"
#include "server/ApiClient.h"
#include "server/AuthServiceClient.h"
#include "server/KestroServiceClient.h"
#include "server/RetryAfter.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

const Uuid kDeviceId = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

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

// What Qt says when a reply is ended twice, or read once closed.
void expectNoSecondEnd(QtMessages& qt) {
  EXPECT_EQ(qt.count("must only be called once"), 0u);
  EXPECT_EQ(qt.count("device not open"), 0u);
}

// How the endless body goes out: as it is, gzip-encoded as a run of one byte that decodes to a
// thousand times more, or gzip-encoded letters at an ordinary ratio.
enum class Endless { plain, gzipRun, gzipText };

struct Kind {
  Endless endless;
  int status;
};
const Kind kKinds[] = {{Endless::plain, 200}, {Endless::gzipRun, 200}, {Endless::gzipText, 200},
                       {Endless::plain, 503}, {Endless::gzipRun, 503}, {Endless::gzipText, 503}};

std::string kindName(const Kind& kind) {
  const char* names[] = {"plain", "gzip run", "gzip text"};
  return std::string(names[static_cast<int>(kind.endless)]) + ", " + std::to_string(kind.status);
}

Override endless(const Kind& kind, std::string head) {
  switch (kind.endless) {
    case Endless::plain: return Override::endless(std::move(head), kind.status);
    case Endless::gzipRun: return Override::endlessGzipped(std::move(head), kind.status);
    case Endless::gzipText: break;
  }
  return Override::endlessGzippedText(std::move(head), kind.status);
}

// Why a call past its bound failed: the bound, counted on the decoded body.
std::string stopped(std::int64_t bound, const Kind& kind) {
  return "answer larger than " + AnswerBound::sizeText(bound) +
         (kind.endless == Endless::plain ? "" : " once decoded") + "; transfer stopped";
}

// `text` compressed by zlib: `windowBits` 15 + 16 for gzip, 15 for zlib, -15 for raw deflate.
std::string deflated(const std::string& text, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}
std::string gzipped(const std::string& text) {
  return deflated(text, 15 + 16);
}

class AnswerBoundTest : public test::ServerFixture {
protected:
  // Sends one call and waits for its answer; fails the test when the handler runs more than once.
  ApiResponse call(const std::string& method, const std::string& path, std::int64_t bound) {
    ApiRequest request;
    request.method = method;
    request.urlText = server->baseUrl() + path;
    request.maxAnswerBytes = bound;
    request.operation = "call()";
    std::optional<ApiResponse> response;
    int answers = 0;
    ApiClient::send(request, [&](const ApiResponse& r) {
      response = r;
      ++answers;
    });
    // Well inside the 60 s time-out: the bound, not the clock, ends the call. An 8 MiB list takes
    // seconds under the sanitizers on a loaded machine.
    EXPECT_TRUE(test::waitFor([&] { return response.has_value(); }, 30s));
    // Time for a second answer, which must not come.
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(answers, 1);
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

// The guard itself: whatever the status and encoding, the reply ends once, with no more than its
// bound and one piece decoded and kept.
TEST_F(AnswerBoundTest, TheGuardKeepsItsBoundAndOnePieceAtMost) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    server->setOverride("GET /admin-service/client/downloads", endless(kind, "[{"));
    QtMessages qt;
    QNetworkRequest request(
        QUrl(QString::fromStdString(server->baseUrl() + "/admin-service/client/downloads")));
    request.setSslConfiguration(HttpTransport::sslConfiguration());
    AnswerBound::prepare(request);
    QNetworkReply* reply = HttpTransport::manager().get(request);
    std::vector<std::string> reasons;
    const auto body = AnswerBound::guard(
        reply, AnswerBound::kServiceAnswer,
        [&](const std::string& reason, const std::string&) { reasons.push_back(reason); });
    int finished = 0;
    QObject::connect(reply, &QNetworkReply::finished, [&] { ++finished; });
    ASSERT_TRUE(test::waitFor([&] { return finished > 0; }, 10s));
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(finished, 1);
    EXPECT_THAT(reasons, ::testing::ElementsAre(stopped(AnswerBound::kServiceAnswer, kind)));
    EXPECT_GT(body->size(), std::size_t(AnswerBound::kServiceAnswer));
    EXPECT_LE(body->size(), std::size_t(AnswerBound::kServiceAnswer + AnswerBound::kPiece));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
    expectNoSecondEnd(qt);
  }
  EXPECT_EQ(server->requests().at(0).header("Accept-Encoding"), "gzip, deflate");
}

// The service calls fail long before the time-out, keeping the status and headers, and the log
// shows only how the decoded answer began, masked as a body would be.
TEST_F(AnswerBoundTest, EndlessServiceAnswersFailAsTheyArrive) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string head;
    std::int64_t bound;
    std::string began;
  };
  const Case cases[] = {
      {"login naming a token", "POST", "/auth-service/login/device",
       R"({"accessToken":"kat.never-logged","claims":)", AnswerBound::kServiceAnswer, "<masked>"},
      {"location report", "POST", "/kestro-service/locations/discover", R"({"name":"HQ",)",
       AnswerBound::kServiceAnswer, R"({"name":"HQ",)"},
      {"update list", "GET", "/admin-service/client/downloads", R"([{"clientName":"kestro-a"},)",
       AnswerBound::kUpdateList, R"([{"clientName":"kestro-a"},)"},
  };
  for (const Case& c : cases) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kindName(kind));
      server->setOverride(std::string(c.method) + " " + c.path, endless(kind, c.head));
      test::LogCapture log;
      QtMessages qt;
      const ApiResponse response = call(c.method, c.path, c.bound);
      EXPECT_EQ(response.status, kind.status);
      EXPECT_FALSE(response.hasSuccessStatus());
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.transportError, stopped(c.bound, kind));
      EXPECT_EQ(response.statusFailure(), stopped(c.bound, kind));
      EXPECT_THAT(response.debugDescription(), HasSubstr("[Body]: refused\n"));
      EXPECT_EQ(log.count("[ERROR] ApiClient - call() - line "), 1u) << log.all();
      EXPECT_EQ(log.count(stopped(c.bound, kind) + "; it began: " + c.began), 1u) << log.all();
      EXPECT_EQ(log.count("never-logged"), 0u);
      expectShortLines(log);
      expectNoSecondEnd(qt);
    }
  }
}

// Each kind reads answers up to its own bound, counted decoded: the server gzips these JSON
// answers for a client that offers it.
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
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.hasSuccessStatus(), c.read) << response.transportError;
    EXPECT_EQ(response.calledStatus(), c.read ? 200 : -1);
    EXPECT_EQ(response.body.size(), c.read ? c.size : 0u);
    if (c.read) {
      EXPECT_EQ(response.body, std::string(c.size, 'a'));
    }
  }
}

// Each encoding the client offers is read as the text it encodes, whatever the status; one it does
// not decode, or data that does not decode, is a failed call.
TEST_F(AnswerBoundTest, AnswersAreReadDecoded) {
  const std::string text = R"({"name":"HQ","address":{"normalizedAddress":"1 MAIN ST"}})";
  const std::string packed = gzipped(text);
  struct Case {
    const char* name;
    Override answer;
    std::string failure;  // empty: read as `text`
  };
  const Case cases[] = {
      {"gzip", Override::encoded("gzip", packed), ""},
      {"gzip, an error status", Override::encoded("gzip", packed, 503), ""},
      {"x-gzip", Override::encoded("x-gzip", packed), ""},
      {"gzip in two members",
       Override::encoded("GZIP", gzipped(text.substr(0, 9)) + gzipped(text.substr(9))), ""},
      {"deflate", Override::encoded("deflate", deflated(text, 15)), ""},
      {"raw deflate", Override::encoded("deflate", deflated(text, -15)), ""},
      {"identity", Override::encoded("identity", text), ""},
      {"not gzip", Override::encoded("gzip", text),
       "answer not decodable as gzip: incorrect header check; transfer stopped"},
      {"gzip cut short", Override::encoded("gzip", packed.substr(0, packed.size() - 9)),
       "answer cut short: it ends inside its gzip data"},
      {"brotli", Override::encoded("br", packed),
       "answer in an encoding the client does not decode (Content-Encoding: br); transfer "
       "stopped"},
      {"two encodings", Override::encoded("gzip, gzip", gzipped(packed)),
       "answer in an encoding the client does not decode (Content-Encoding: gzip, gzip); "
       "transfer stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setOverride("POST /kestro-service/locations/discover", c.answer);
    test::LogCapture log;
    QtMessages qt;
    const ApiResponse response =
        call("POST", "/kestro-service/locations/discover", AnswerBound::kServiceAnswer);
    if (c.failure.empty()) {
      EXPECT_EQ(response.status, c.answer.status.value_or(200)) << response.transportError;
      EXPECT_EQ(response.body, text);
    } else {
      EXPECT_EQ(response.status, c.answer.status.value_or(200));
      EXPECT_FALSE(response.hasSuccessStatus());
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.transportError, c.failure);
      EXPECT_EQ(log.count("[ERROR] ApiClient - call() - line "), 1u) << log.all();
      EXPECT_EQ(log.count(c.failure), 1u) << log.all();
    }
    expectNoSecondEnd(qt);
  }
}

// The configuration is a few lines: an endless one is a failed fetch the user hears of.
TEST_F(AnswerBoundTest, AnEndlessConfigurationIsAFailedFetch) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    server->setOverride("GET /tessil.info", endless(kind, "tessil.api.url=https://a.test\n"));
    delegate.notices.clear();
    test::LogCapture log;
    QtMessages qt;
    TessilInfo info;
    int failed = 0;
    info.fetchConfiguration(
        server->baseUrl(), [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
        [&] { ++failed; });
    // Well inside the 60 s time-out.
    ASSERT_TRUE(test::waitFor([&] { return failed > 0; }, 10s));
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(info.apiUrl);
    EXPECT_EQ(delegate.count("Host connection error"), 1u);
    EXPECT_EQ(log.count("Server configuration not loaded: tessil.info " +
                        stopped(AnswerBound::kConfiguration, kind) +
                        "; it began: tessil.api.url=https://a.test "),
              1u)
        << log.all();
    expectShortLines(log);
    expectNoSecondEnd(qt);
  }
}

// How an answer cut short announced its whole body.
const std::pair<const char*, Override::Framing> kFramings[] = {
    {"identity", Override::Framing::length},
    {"gzip members, the second never sent", Override::Framing::gzipMembers},
    {"chunked without the closing chunk", Override::Framing::chunked},
};

// `text`, then blanks that a reader of it would skip, cut right after `text`: what arrived reads
// as a whole answer.
Override cutAfter(Override::Framing framing, const std::string& text) {
  return Override::cutShort(framing, text + std::string(200, ' ') + "\n", text.size());
}

// What arrived of an answer cut short is none, though its status says 200 and it reads whole: a
// failed call, logged as cut short.
TEST_F(AnswerBoundTest, AnAnswerCutShortIsAFailedCall) {
  const std::string token = "kat.cut-short-never-taken";
  for (const auto& [framingName, framing] : kFramings) {
    SCOPED_TRACE(framingName);
    {
      SCOPED_TRACE("login");
      server->setOverride("POST /auth-service/login/device",
                          cutAfter(framing, R"({"accessToken":")" + token +
                                                R"(","claims":{"exp":4102444800000}})"));
      test::LogCapture log;
      AuthServiceClient auth;
      auth.endpoint = server->baseUrl();
      std::optional<std::pair<int, AuthResultTO>> answer;
      auth.loginWithRetryAfter(
          {kDeviceId, "device-secret", std::nullopt},
          [&](int status, const AuthResultTO& result, auto) { answer.emplace(status, result); });
      ASSERT_TRUE(test::waitFor([&] { return answer.has_value(); }, 10s));
      EXPECT_EQ(answer->first, -1);
      EXPECT_FALSE(answer->second.accessToken);
      EXPECT_EQ(log.count("[ERROR] ApiClient - loginWithStatus(deviceLoginTO:completed:) - line "),
                1u)
          << log.all();
      EXPECT_EQ(log.count("/auth-service/login/device. Status: 200, answer cut short: "), 1u)
          << log.all();
      EXPECT_EQ(log.count(token), 0u) << log.all();
    }
    {
      SCOPED_TRACE("report");
      server->setOverride(
          "POST /kestro-service/locations/discover",
          cutAfter(framing, R"({"name":"HQ","address":{"normalizedAddress":"1 MAIN"}})"));
      test::LogCapture log;
      KestroServiceClient kestro;
      kestro.endpoint = server->baseUrl();
      NetMonitorLocationRequestTO report;
      report.deviceId = kDeviceId;
      std::optional<std::pair<bool, int>> answer;
      kestro.discover(report, "kat.any",
                      [&](const EmergencyResponseLocationTO&, bool ok, int status) {
                        answer.emplace(ok, status);
                      });
      ASSERT_TRUE(test::waitFor([&] { return answer.has_value(); }, 10s));
      EXPECT_FALSE(answer->first);
      EXPECT_EQ(answer->second, -1);
      EXPECT_EQ(log.count("/locations/discover. Status: Optional(200), answer cut short: "), 1u)
          << log.all();
    }
    {
      SCOPED_TRACE("web log sink");
      server->setOverride("POST /logs", cutAfter(framing, R"({"stored":1})"));
      const auto outcome = test::postOneLogEntry(server->baseUrl() + "/logs", 10s);
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(outcome->has_value());
      EXPECT_THAT(**outcome, StartsWith("answer cut short: "));
    }
  }
}

// A configuration cut short inside its API address is a failed fetch: the address the cut text
// names is never taken.
TEST_F(AnswerBoundTest, AConfigurationCutShortIsAFailedFetch) {
  const std::string text =
      "tessil.api.url=https://api.test:18443/v1\ntessil.kestro.ui.url=https://ui.test\n";
  const std::size_t cut = text.find(":18443") + 4;
  for (const auto& [framingName, framing] : kFramings) {
    SCOPED_TRACE(framingName);
    server->setOverride("GET /tessil.info", Override::cutShort(framing, text, cut));
    delegate.notices.clear();
    test::LogCapture log;
    TessilInfo info;
    int failed = 0;
    info.fetchConfiguration(
        server->baseUrl(), [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
        [&] { ++failed; });
    ASSERT_TRUE(test::waitFor([&] { return failed > 0; }, 10s));
    EXPECT_FALSE(info.apiUrl);
    EXPECT_FALSE(info.loadedHost);
    EXPECT_EQ(delegate.count("Host connection error"), 1u);
    EXPECT_EQ(log.count("Server configuration not loaded: tessil.info answer cut short: "), 1u)
        << log.all();
    EXPECT_EQ(log.count("it began: tessil.api.url=https://api.test:184"), 1u) << log.all();
  }
}

// This process' resident memory in KiB: now, or at its peak since resetPeak().
std::int64_t residentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A 503 whose one header goes on for 256 MiB, made as it is sent, until the client goes away.
void endlessHeader(const test::RecordedRequest&, test::RawTlsServer::Connection& connection) {
  if (!connection.send("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                       "X-Padding: ")) {
    return;
  }
  const std::string piece(64 * 1024, 'a');
  for (int i = 0; i < 256 * 16; ++i) {
    if (!connection.send(piece)) return;
  }
  connection.send("\r\nContent-Length: 2\r\n\r\n{}");
}

// An answer's status line and headers have a bound too: one header of 256 MiB is refused as soon
// as it passes it, on the configuration, a login and the web log sink alike. The call ends at once
// as a failed one, with the reason in the log, and the client's memory stays near its usual.
TEST_F(AnswerBoundTest, AHeaderSectionPastItsBoundEndsTheCallAtOnce) {
  test::RawTlsServer raw;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(raw.caFile()));
  for (const char* endpoint :
       {"GET /tessil.info", "POST /auth-service/login/device", "POST /logs"}) {
    raw.handle(endpoint, endlessHeader);
  }
  const std::string refusal = "answer's status line and headers pass 64 KiB; transfer stopped";
  // Runs `call` until it says it ended; how long it took and how far the peak rose.
  auto measured = [](const std::function<bool()>& ended, const std::function<void()>& call) {
    const std::int64_t before = residentKiB("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    call();
    EXPECT_TRUE(test::waitFor(ended, 10s));
    const std::int64_t rise = residentKiB("VmHWM:") - before;
    std::cout << "ended after " << timer.elapsed() << " ms, peak " << rise / 1024
              << " MiB above the resident memory before\n";
    // Qt's client held the whole header: over 256 MiB more.
    EXPECT_LT(rise, 64 * 1024);
    EXPECT_LT(timer.elapsed(), 10000);
  };
  {
    SCOPED_TRACE("configuration");
    test::LogCapture log;
    TessilInfo info;
    int failed = 0;
    measured([&] { return failed > 0; },
             [&] {
               info.fetchConfiguration(
                   raw.baseUrl(), [](const auto&) { ADD_FAILURE() << "fetched"; },
                   [&] { ++failed; });
             });
    EXPECT_EQ(log.count("Server configuration not loaded: " + refusal), 1u) << log.all();
  }
  {
    SCOPED_TRACE("login");
    test::LogCapture log;
    AuthServiceClient auth;
    auth.endpoint = raw.baseUrl();
    std::optional<int> status;
    measured([&] { return status.has_value(); },
             [&] {
               auth.loginWithRetryAfter({kDeviceId, "device-secret", std::nullopt},
                                        [&](int s, const AuthResultTO&, auto) { status = s; });
             });
    EXPECT_EQ(status, -1);
    EXPECT_GE(log.count(refusal), 1u) << log.all();
  }
  {
    SCOPED_TRACE("web log sink");
    std::optional<std::optional<std::string>> outcome;
    measured([&] { return outcome.has_value(); },
             [&] { outcome = test::postOneLogEntry(raw.baseUrl() + "/logs", 10s); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, refusal);
  }
  EXPECT_EQ(raw.requestsTo("POST /auth-service/login/device").size(), 1u);
}

TEST_F(AnswerBoundTest, TheWebLogSinkStopsAnEndlessReply) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    server->setOverride("POST /logs", endless(kind, R"({"stored":)"));
    QtMessages qt;
    const auto outcome = test::postOneLogEntry(server->baseUrl() + "/logs", 10s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_THAT(**outcome, StartsWith(stopped(AnswerBound::kServiceAnswer, kind) +
                                      R"(; it began: {"stored":)"));
    EXPECT_LT((*outcome)->size(), 300u);
    expectNoSecondEnd(qt);
  }
}

// A log server that never answers holds the sink no longer than its time-out.
TEST_F(AnswerBoundTest, TheWebLogSinkTimesOut) {
  server->setOverride("POST /logs", Override::late(10s));
  std::mutex mutex;
  std::vector<std::optional<std::string>> outcomes;
  {
    HttpLogRequestPerformer performer(QUrl(QString::fromStdString(server->baseUrl() + "/logs")),
                                      userAgentHeader(), 300ms);
    performer.perform({LogEntry{Level::info, 0, "m", QUuid::createUuid()}},
                      [&](std::optional<std::string> error) {
                        std::lock_guard lock(mutex);
                        outcomes.push_back(error);
                      });
    // Well before the server would answer.
    EXPECT_TRUE(test::waitFor(
        [&] {
          std::lock_guard lock(mutex);
          return !outcomes.empty();
        },
        5s));
  }
  std::lock_guard lock(mutex);
  EXPECT_THAT(outcomes,
              ::testing::ElementsAre(std::optional<std::string>("The request timed out.")));
}

// One GET of `path` through the client's exchange, answered by `raw`: the reply once it finished.
std::unique_ptr<QNetworkReply> fetched(const test::RawTlsServer& raw, const std::string& path) {
  QNetworkRequest request(QUrl(QString::fromStdString(raw.baseUrl() + path)));
  request.setSslConfiguration(HttpTransport::sslConfiguration());
  std::unique_ptr<QNetworkReply> reply(HttpTransport::manager().get(request));
  EXPECT_TRUE(test::waitFor([&] { return reply->isFinished(); }, 20s));
  return reply;
}

// Sends `answer` whole, then ends with close_notify.
test::RawTlsServer::Handler answering(std::string answer) {
  return [answer = std::move(answer)](const test::RecordedRequest&,
                                      test::RawTlsServer::Connection& connection) {
    if (connection.send(answer)) connection.closeNotify();
  };
}

// Lengths are digits as HTTP/1.1 writes them, nothing a lenient number reader also takes; a
// header name is a name without blanks; a header with an empty value is a header, and adds
// nothing to the value of its name repeated; a bare CR or a NUL is no part of a value.
TEST_F(AnswerBoundTest, HeadsAreReadAsHttpWritesThem) {
  using Pairs = QList<QNetworkReply::RawHeaderPair>;
  struct Row {
    const char* what;
    std::string head;     // after the status line, up to the body
    std::string body;     // sent after the head
    std::string failure;  // the reply's error string; empty: the answer is read
    Pairs headers;        // what a read answer publishes
    std::string status = "200 OK";
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "2\r\nok\r\n0\r\n\r\n";
  const Row rows[] = {
      {"empty values", "X-Empty:\r\nX-Blank: \t \r\nContent-Length: 2\r\n\r\n", "ok", "",
       Pairs{{"X-Empty", ""}, {"X-Blank", ""}, {"Content-Length", "2"}}},
      {"empty values among repeated ones",
       "X-First:\r\nX-First: b\r\nX-Between: a\r\nX-Between:\r\nX-Between: c\r\nX-Last: a\r\n"
       "X-Last: \r\nX-Twice:\r\nX-Twice:\r\nContent-Length: 2\r\n\r\n",
       "ok", "",
       Pairs{{"X-First", "b"},
             {"X-Between", "a, c"},
             {"X-Last", "a"},
             {"X-Twice", ""},
             {"Content-Length", "2"}}},
      {"an empty Location before the one to follow", "Location:\r\nLocation: /followed\r\n\r\n", "",
       "", Pairs{{"Content-Length", "2"}}, "302 Found"},
      {"an empty Transfer-Encoding after chunked",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n", chunks, "",
       Pairs{{"Transfer-Encoding", "chunked"}}},
      {"an empty element after chunked", "Transfer-Encoding: chunked, \r\n\r\n", chunks, "",
       Pairs{{"Transfer-Encoding", "chunked,"}}},
      {"a bare CR in a value",
       "Content-Type: text/plain\rX-Injected: 1\r\nContent-Length: 2\r\n\r\n",
       "ok",
       "answer's header Content-Type holds a bare CR or a NUL",
       {}},
      {"a NUL in a value",
       "X-Note: a\0b\r\nContent-Length: 2\r\n\r\n"s,
       "ok",
       "answer's header X-Note holds a bare CR or a NUL",
       {}},
      {"a length with leading zeros", "Content-Length: 0002\r\n\r\n", "ok", "",
       Pairs{{"Content-Length", "0002"}}},
      {"a length with a sign",
       "Content-Length: +2\r\n\r\n",
       "ok",
       "answer's Content-Length is not one length: +2",
       {}},
      {"a negative zero length",
       "Content-Length: -0\r\n\r\n",
       "",
       "answer's Content-Length is not one length: -0",
       {}},
      {"a length in hex",
       "Content-Length: 0x2\r\n\r\n",
       "ok",
       "answer's Content-Length is not one length: 0x2",
       {}},
      {"a length past 63 bits",
       "Content-Length: 9223372036854775808\r\n\r\n",
       "ok",
       "answer's Content-Length is not one length: 9223372036854775808",
       {}},
      {"an empty length",
       "Content-Length:\r\n\r\n",
       "ok",
       "answer's Content-Length is not one length: ",
       {}},
      {"a blank before the colon",
       "Content-Length : 2\r\n\r\n",
       "ok",
       "answer holds a header name with a blank in it: Content-Length : 2",
       {}},
      {"a chunk size after 20 zeros", chunked, "000000000000000000002\r\nok\r\n0\r\n\r\n", "",
       Pairs{{"Transfer-Encoding", "chunked"}}},
      {"a chunk size with a sign",
       chunked,
       "+2\r\nok\r\n0\r\n\r\n",
       "answer's chunk size is not a size in hex digits: +2",
       {}},
      {"a negative zero chunk size",
       chunked,
       "-0\r\n\r\n",
       "answer's chunk size is not a size in hex digits: -0",
       {}},
      {"a chunk size with 0x",
       chunked,
       "0x2\r\nok\r\n0\r\n\r\n",
       "answer's chunk size is not a size in hex digits: 0x2",
       {}},
      {"a chunk size past 63 bits",
       chunked,
       "8000000000000000\r\nok\r\n0\r\n\r\n",
       "answer's chunk size is not a size in hex digits: 8000000000000000",
       {}},
  };
  test::RawTlsServer raw;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(raw.caFile()));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    raw.handle("GET /" + std::to_string(i),
               answering("HTTP/1.1 " + rows[i].status + "\r\n" + rows[i].head + rows[i].body));
  }
  raw.handle("GET /followed", answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const auto reply = fetched(raw, "/" + std::to_string(i));
    if (row.failure.empty()) {
      EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
      EXPECT_EQ(reply->readAll(), "ok");
      EXPECT_EQ(reply->rawHeaderPairs(), row.headers);
      EXPECT_EQ(reply->url().path(),
                row.status == "200 OK" ? "/" + QString::number(i) : QStringLiteral("/followed"));
    } else {
      EXPECT_EQ(reply->error(), QNetworkReply::ProtocolFailure);
      EXPECT_EQ(reply->errorString().toStdString(), row.failure);
    }
  }
  const auto reply = fetched(raw, "/0");
  EXPECT_TRUE(reply->hasRawHeader("X-Empty"));
  EXPECT_EQ(reply->rawHeader("x-blank"), "");
}

// Every header of an answer reads back by name, in any case, parsed by Qt or not: those the
// client acts on (Content-Encoding, Retry-After, WWW-Authenticate) are read only so. A Qt whose
// reply kept them where it never reads them would answer empty here, and the client would take a
// gzip body as it came.
TEST_F(AnswerBoundTest, TheReplyReadsBackEveryHeaderByName) {
  const std::string text = R"({"name":"HQ"})";
  const std::string packed = gzipped(text);
  const QList<QNetworkReply::RawHeaderPair> sent = {
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
      {"Retry-After", "120"},
      {"WWW-Authenticate", R"(Bearer realm="kestro")"},
      {"X-Request-Id", "r-17"},
      {"Content-Length", QByteArray::number(packed.size())},
  };
  std::string head = "HTTP/1.1 503 Service Unavailable\r\n";
  for (const auto& [name, value] : sent) head += (name + ": " + value + "\r\n").toStdString();
  test::RawTlsServer raw;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(raw.caFile()));
  raw.handle("GET /headers", answering(head + "\r\n" + packed));
  const auto reply = fetched(raw, "/headers");
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
  EXPECT_EQ(reply->rawHeaderPairs(), sent);
  for (const auto& [name, value] : sent) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_TRUE(reply->hasRawHeader(name));
    EXPECT_TRUE(reply->hasRawHeader(name.toLower()));
    EXPECT_EQ(reply->rawHeader(name), value);
    EXPECT_EQ(reply->rawHeader(name.toUpper()), value);
  }
  EXPECT_FALSE(reply->hasRawHeader("X-Absent"));
  EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "application/json");
  EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), packed.size());

  // Through the client's calls: decoded, with the server's Retry-After.
  ApiRequest request;
  request.urlText = raw.baseUrl() + "/headers";
  request.operation = "call()";
  std::optional<ApiResponse> response;
  ApiClient::send(request, [&](const ApiResponse& r) { response = r; });
  ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }, 20s));
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, text) << response->transportError;
  EXPECT_EQ(retryAfter(response->headers, std::chrono::system_clock::now()),
            std::chrono::seconds(120));
}

// A head of as many Set-Cookie lines as fit in its bound arrives whole, each value in its order.
TEST_F(AnswerBoundTest, AHeadOfManyCookiesArrivesWhole) {
  // Values of three characters: 4 000 lines of 16 bytes each.
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  QByteArray cookies;
  for (std::size_t i = 0; i < 4000; ++i) {
    const std::string value = {digits[i / (62 * 62)], digits[i / 62 % 62], digits[i % 62]};
    head += "Set-Cookie:" + value + "\r\n";
    if (i > 0) cookies += '\n';
    cookies += value;
  }
  ASSERT_LE(head.size() + 2, static_cast<std::size_t>(AnswerBound::kHeaderSection));
  test::RawTlsServer raw;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(raw.caFile()));
  raw.handle("GET /cookies", answering(head + "\r\nok"));
  const auto reply = fetched(raw, "/cookies");
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
  EXPECT_EQ(reply->readAll(), "ok");
  EXPECT_EQ(reply->rawHeaderList(), (QList<QByteArray>{"Content-Length", "Set-Cookie"}));
  EXPECT_EQ(reply->rawHeader("Set-Cookie"), cookies);
}

}  // namespace
}  // namespace kestro
