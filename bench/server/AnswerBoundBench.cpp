// Peak resident memory while the calls of every kind meet an answer that never ends, plain or
// compressed, with all log levels on, and what stays resident after them: the size bounds, counted
// on the decoded body, keep both within a few tens of MB of the usual size.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QUuid>
#include <atomic>
#include <fstream>
#include <string>

#include "http/AnswerBound.h"
#include "http/HttpLogRequestPerformer.h"
#include "logging/ConsoleLogger.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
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

}  // namespace
}  // namespace kestro
