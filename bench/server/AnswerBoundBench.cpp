// Peak resident memory while the calls of every kind meet an answer that never ends, plain or
// compressed, with all log levels on, and what stays resident after them: the size bounds, counted
// on the decoded body, keep both within a few tens of MB of the usual size. And the main thread's
// time for an answer whose head fills its 64 KiB bound with the lines that cost the most: under
// 20 ms each.
#include <benchmark/benchmark.h>

#include <time.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/AnswerBound.h"
#include "http/HttpLogRequestPerformer.h"
#include "logging/ConsoleLogger.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "refserver/RawTlsServer.h"
#include "refserver/RefServer.h"
#include "server/ApiClient.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/TessilInfo.h"

namespace kestro {
namespace {

// A field of /proc/self/status in MB.
double statusMb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool spin(const std::function<bool()>& done) {
  QDeadlineTimer deadline(30000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents();
  return done();
}

// One call of each kind against the server; true when each ended (failed or not).
bool callEachKind(const test::RefServer& server) {
  bool fetched = false;
  TessilInfo info;
  info.fetchConfiguration(
      server.baseUrl(), [&](const TessilInfo::Configuration&) { fetched = true; },
      [&] { fetched = true; }, false);

  bool loggedIn = false;
  AuthServiceClient auth;
  auth.endpoint = server.baseUrl();
  auth.loginWithStatus(
      DeviceLoginTO{*Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF"), "secret", std::nullopt},
      [&](int, const AuthResultTO&) { loggedIn = true; });

  bool listed = false;
  ApiRequest list;
  list.urlText = server.baseUrl() + "/admin-service/client/downloads";
  list.maxAnswerBytes = AnswerBound::kUpdateList;
  list.operation = "applicationUpdate(completed:)";
  ApiClient::send(list, [&](const ApiResponse& response) {
    KLOG_DEBUG("applicationUpdate(completed:)", response.debugDescription());
    listed = true;
  });

  std::atomic<bool> posted = false;
  HttpLogRequestPerformer sink(QUrl(QString::fromStdString(server.baseUrl() + "/logs")),
                               userAgentHeader());
  sink.perform({LogEntry{Level::info, 0, "m", QUuid::createUuid()}},
               [&](std::optional<std::string>) { posted = true; });

  return spin([&] { return fetched && loggedIn && listed && posted; });
}

void BM_EndlessAnswers(benchmark::State& state) {
  test::RefServer server;
  HttpTransport::addTrustedCaFile(server.caFile());
  KestroLogger& logger = KestroLogger::shared();
  // Every level into the log file, as with debug logging on; nothing onto the benchmark's output.
  logger.logMgr().remove(logger.consoleLogger());
  logger.setEnabled(true);
  server.setOverride("POST /logs", test::Override::withStatus(200));
  // The usual size: after calls that were answered, so that TLS and the network stack count.
  if (!callEachKind(server)) {
    state.SkipWithError("the usual calls did not end");
    return;
  }
  // Sent as is (gzip:0), gzip-encoded as a run of one byte that decodes to far more than crosses
  // the wire (gzip:1), or as letters that deflate as ordinary text does (gzip:2).
  const auto endless = [kind = state.range(0)](std::string head) {
    return kind == 0   ? test::Override::endless(std::move(head))
           : kind == 1 ? test::Override::endlessGzipped(std::move(head))
                       : test::Override::endlessGzippedText(std::move(head));
  };
  const std::string head = "tessil.api.url=" + server.baseUrl() + "\n";
  server.setOverride("GET /tessil.info", endless(head));
  server.setOverride("POST /auth-service/login/device",
                     endless(R"({"accessToken":"kat.x","claims":{)"));
  server.setOverride("GET /admin-service/client/downloads",
                     endless(R"([{"clientName":"kestro-windows"},)"));
  server.setOverride("POST /logs", endless(R"({"stored":)"));
  logger.flush();
  const double usual = statusMb("VmRSS");
  resetPeak();
  for (auto _ : state) {
    if (!callEachKind(server)) {
      state.SkipWithError("a call against an endless answer did not end");
      return;
    }
  }
  logger.flush();
  const double peak = statusMb("VmHWM");
  HttpTransport::manager().clearConnectionCache();
  // Once the replies that were cut off are gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const double after = statusMb("VmRSS");
  logger.setEnabled(false);
  state.counters["usual_rss_MB"] = usual;
  state.counters["peak_rss_MB"] = peak;
  state.counters["growth_MB"] = peak - usual;
  state.counters["after_rss_MB"] = after;
}
BENCHMARK(BM_EndlessAnswers)
    ->ArgName("gzip")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The time the calling thread ran: the main thread's share, without other processes' time.
double threadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// A head of 64 KiB less a little, of lines made by `line` from their number: Set-Cookie lines
// (head:0), short headers of distinct names (head:1) or of one name (head:2), or one header
// folded over many lines (head:3).
std::string worstHead(int kind) {
  const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto code = [&](std::size_t i) {
    return std::string{digits[i / (62 * 62) % 62], digits[i / 62 % 62], digits[i % 62]};
  };
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  if (kind == 3) head += "X-Folded: a\r\n";
  for (std::size_t i = 0; head.size() < AnswerBound::kHeaderSection - 64; ++i) {
    head += kind == 0   ? "Set-Cookie:" + code(i) + "\r\n"
            : kind == 1 ? "h" + code(i) + ":1\r\n"
            : kind == 2 ? std::string("a:1\r\n")
                        : std::string(" b\r\n");
  }
  return head + "\r\nok";
}

void BM_WorstHeads(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  test::RawTlsServer raw;
  HttpTransport::addTrustedCaFile(raw.caFile());
  const std::string answer = worstHead(kind);
  raw.handle("GET /head",
             [&answer](const test::RecordedRequest&, test::RawTlsServer::Connection& connection) {
               if (connection.send(answer)) connection.closeNotify();
             });
  QNetworkRequest request(QUrl(QString::fromStdString(raw.baseUrl() + "/head")));
  request.setSslConfiguration(HttpTransport::sslConfiguration());
  std::vector<double> samples;
  for (auto _ : state) {
    const double start = threadMs();
    std::unique_ptr<QNetworkReply> reply(HttpTransport::manager().get(request));
    if (!spin([&] { return reply->isFinished(); }) || reply->readAll() != "ok") {
      state.SkipWithError("the answer did not arrive whole");
      return;
    }
    const double elapsed = threadMs() - start;
    state.SetIterationTime(elapsed / 1000);
    samples.push_back(elapsed);
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["head_KiB"] = static_cast<double>(answer.size()) / 1024;
  const char* names[] = {"Set-Cookie lines", "distinct short headers", "one short header again",
                         "folded lines"};
  std::printf("\n64 KiB head of %s: main thread %.1f ms per answer (target < 20 ms)%s\n",
              names[kind], median, median < 20 ? "" : "  ** TARGET MISSED **");
}
BENCHMARK(BM_WorstHeads)
    ->ArgName("head")
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro
