// Composing the location request from a large snapshot, and the time from a report trigger to
// the request reaching the reference server over a warm loopback connection.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "records/AuthResultTO.h"
#include "records/Coding.h"
#include "records/DeviceLoginTO.h"
#include "refserver/RefServer.h"
#include "server/AppState.h"
#include "server/AuthServiceClient.h"
#include "server/HttpTransport.h"
#include "server/JsonWebToken.h"
#include "server/KestroServiceClient.h"
#include "server/LocationConnection.h"
#include "server/TessilInfo.h"
#include "support/TempHome.h"

namespace kestro {
namespace {

const Uuid kDeviceId = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");

std::string macText(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "00:00:5e:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}

NetworkData snapshotWithNetworks(int networks) {
  NetworkData data;
  data.setName("wlan0");
  data.setBssid(macText(1));
  data.setGatewayMac(macText(2));
  data.macList().insert(macText(3));
  data.ipList().insert("192.0.2.10");
  data.ipList().insert("2001:db8::10");
  data.setChassisId("AgcEAABeAFMQ");
  data.setPortId("BAYFcG9ydDc=");
  for (int i = 0; i < networks; ++i) {
    data.addSsid("Network " + std::to_string(i % 40), macText(1000 + i), -40 - i % 60);
  }
  return data;
}

// The request record as the controller composes it, and its JSON body as it is posted.
void BM_ComposeRequest500Networks(benchmark::State& state) {
  NetworkData data = snapshotWithNetworks(500);
  for (auto _ : state) {
    NetMonitorLocationRequestTO request =
        LocationConnection::composeRequest(data, kDeviceId, data.gatewayMac());
    std::string body = toJson(request);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ComposeRequest500Networks)->Unit(benchmark::kMicrosecond);

bool spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents();
  return done();
}

// From sendNetDiscoRequest() until the reference server has recorded the request. Every
// iteration reports a snapshot that differs from the last one, over the same connection.
void BM_TriggerToRequestAtServer(benchmark::State& state) {
  test::RefServer server;
  HttpTransport::addTrustedCaFile(server.caFile());
  AuthServiceClient auth;
  KestroServiceClient kestro;
  auth.endpoint = server.baseUrl();
  kestro.endpoint = server.baseUrl();
  NetworkData data = snapshotWithNetworks(20);
  AppState appState;
  appState.initDone = true;
  appState.deviceId = kDeviceId;
  JsonWebToken jwt;

  int status = 0;
  auth.loginWithStatus(DeviceLoginTO{kDeviceId, "secret", std::nullopt},
                       [&](int s, const AuthResultTO& result) {
                         status = s;
                         jwt.update(result);
                       });
  if (!spinUntil([&] { return status != 0; }) || status != 200) {
    state.SkipWithError("login at the reference server failed");
    return;
  }
  LocationConnection::Hooks hooks = LocationConnection::defaultHooks();
  hooks.populate = [](NetworkData&) {};
  hooks.gatewayMac = [] { return std::optional<std::string>("00:00:5e:00:53:fe"); };
  hooks.openUrl = [](const QUrl&) { return true; };
  LocationConnection connection(auth, kestro, data, appState, jwt, hooks);

  const char* discover = "POST /kestro-service/locations/discover";
  int round = 0;
  auto report = [&]() -> std::optional<std::chrono::nanoseconds> {
    server.clearRequests();
    data.setBssid(macText(++round));
    auto start = std::chrono::steady_clock::now();
    connection.sendNetDiscoRequest();
    if (!spinUntil([&] { return !server.requestsTo(discover).empty(); })) return std::nullopt;
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!spinUntil([&] { return connection.requestsUnderWay() == 0; })) return std::nullopt;
    return elapsed;
  };
  // Warm the connection: TLS handshake and the first request stay out of the figures.
  for (int i = 0; i < 3; ++i) report();

  std::vector<double> samples;
  for (auto _ : state) {
    auto elapsed = report();
    if (!elapsed) {
      state.SkipWithError("the request did not reach the reference server");
      return;
    }
    double seconds = std::chrono::duration<double>(*elapsed).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000);
  }
  // Closing the kept-alive connection lets the server stop at once.
  HttpTransport::manager().clearConnectionCache();
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}
BENCHMARK(BM_TriggerToRequestAtServer)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  kestro::test::TempHome home;  // settings and log files stay out of the real home
  if (home.path().empty()) return 1;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
