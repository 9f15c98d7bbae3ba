// From a link change to the location request at the reference server, on a wired path without
// LLDP: the path monitor's coalescing window, the network-change handling, the snapshot refresh
// and the report; once with the server at its address, once by a name whose IPv6 address, the
// one the resolver prefers, drops every packet (a filtered IPv6 network). Runs in network and
// mount namespaces (for its hosts file) and a temporary HOME of its own.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/NetworkChangeHandler.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "records/AuthResultTO.h"
#include "records/Defaults.h"
#include "records/DeviceLoginTO.h"
#include "refserver/RefServer.h"
#include "server/AppDelegate.h"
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

constexpr auto kCoalescing = std::chrono::milliseconds(50);
constexpr const char* kServerName = "e911.dual.test";
double medianMs[2] = {0, 0};  // by the server's address, by its name with IPv6 dropped
std::string upBatch;          // link up and default route, for one "ip -batch"

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return done();
}

bool sh(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

class QuietDelegate : public AppDelegate {
public:
  void notify(const std::string&, const std::optional<std::string>&, const std::string&,
              bool) override {}
  void buildMenuFor(int) override {}
  void didClickRegister() override {}
};

void BM_LinkChangeToRequestAtServer(benchmark::State& state, bool byNameWithIpv6Dropped) {
  test::RefServer::Options options;
  if (byNameWithIpv6Dropped) options.serverName = kServerName;
  test::RefServer server(options);
  HttpTransport::addTrustedCaFile(server.caFile());
  const std::string url = byNameWithIpv6Dropped ? std::string("https://") + kServerName + ':' +
                                                      std::to_string(server.port())
                                                : server.baseUrl();
  TessilInfo::shared().apiUrl = url;
  AuthServiceClient::shared().endpoint = url;
  KestroServiceClient::shared().endpoint = url;
  AppState& appState = AppState::shared();
  appState.deviceId = Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  int status = 0;
  AuthServiceClient::shared().loginWithStatus(
      DeviceLoginTO{*appState.deviceId, "secret", std::nullopt},
      [&](int s, const AuthResultTO& result) {
        status = s;
        JsonWebToken::shared().update(result);
      });
  if (!spinUntil([&] { return status != 0; }) || status != 200) {
    state.SkipWithError("login at the reference server failed");
    return;
  }
  appState.initDone = true;
  defaults().setInteger("lldpTimeput", 0);

  QuietDelegate notices;
  QObject context;
  app::NetworkChangeHandler handler(notices, nullptr, context);
  NetworkStatusMonitor monitor(kCoalescing);
  monitor.startMonitoring(handler);

  const char* discover = "POST /kestro-service/locations/discover";
  int round = 0;
  // Unplugged (not timed) with a new address, so that the snapshot differs each time; then
  // plugged in again with its route in one command, and timed until the request arrives.
  auto change = [&]() -> std::optional<std::chrono::nanoseconds> {
    ++round;
    if (!sh("ip link set bn0 down && ip addr flush dev bn0 && ip addr add 10.7." +
            std::to_string(round / 200) + "." + std::to_string(round % 200 + 2) + "/8 dev bn0")) {
      return std::nullopt;
    }
    if (!spinUntil([&] { return appState.offline; })) return std::nullopt;
    spinUntil([&] { return LocationConnection::shared().requestsUnderWay() == 0; });
    server.clearRequests();
    auto start = std::chrono::steady_clock::now();
    if (!sh("ip -batch " + upBatch)) return std::nullopt;
    if (!spinUntil([&] { return !server.requestsTo(discover).empty(); })) return std::nullopt;
    return std::chrono::steady_clock::now() - start;
  };
  for (int i = 0; i < 3; ++i) change();  // warm: TLS handshake and first requests

  std::vector<double> samples;
  for (auto _ : state) {
    auto elapsed = change();
    if (!elapsed) {
      state.SkipWithError("the request did not reach the reference server");
      return;
    }
    double seconds = std::chrono::duration<double>(*elapsed).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000);
  }
  spinUntil([&] { return LocationConnection::shared().requestsUnderWay() == 0; });
  HttpTransport::manager().clearConnectionCache();
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  medianMs[byNameWithIpv6Dropped ? 1 : 0] = median;
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}
BENCHMARK_CAPTURE(BM_LinkChangeToRequestAtServer, byAddress, false)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkChangeToRequestAtServer, byNameWithIpv6Dropped, true)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "app_bench needs root: it builds a network namespace of its own\n");
    return 0;
  }
  kestro::test::TempHome tempHome;
  if (tempHome.path().empty()) return 1;
  const std::string home = tempHome.path();
  // The name resolves to an IPv6 address that no one answers for, then to the server's IPv4
  // address. The IPv6 address is routed over a link of its own that stays up, so that the
  // resolver puts it first also while bn0 is down, to a neighbour whose MAC address no one has;
  // that link has no address but its link-local one, so that it never counts as a network.
  const std::string hosts = home + "/hosts";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !kestro::sh("ip link set lo up") ||
      !kestro::sh("ip link add bn0 type veth peer name bn1 && ip link set bn1 up && "
                  "ip addr add 10.0.0.1/8 dev bn1") ||
      !kestro::sh("printf 'link set bn0 up\\nroute add default via 10.0.0.1 dev bn0\\n' > " +
                  (kestro::upBatch = home + "/up")) ||
      !kestro::sh("ip link add bh0 type veth peer name bh1 && "
                  "echo 1 > /proc/sys/net/ipv6/conf/bh1/disable_ipv6 && ip link set bh0 up && "
                  "ip link set bh1 up && ip -6 addr add 2001:db8:2::2/128 dev lo && "
                  "ip -6 route add 2001:db8:1::/64 dev bh0 && ip -6 neigh replace 2001:db8:1::99 "
                  "lladdr 02:00:00:00:00:99 dev bh0 nud permanent") ||
      !kestro::sh("printf '127.0.0.1 localhost\\n2001:db8:1::99 " +
                  std::string(kestro::kServerName) + "\\n127.0.0.1 " + kestro::kServerName +
                  "\\n' > " + hosts) ||
      mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "cannot set up the benchmark namespace\n");
    return 1;
  }
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nlink change to request at the server: median %.1f ms (target < 100 ms), "
      "coalescing window %lld ms\n"
      "the same by a name whose IPv6 address drops every packet: median %.1f ms "
      "(target < 1000 ms)\n",
      kestro::medianMs[0], static_cast<long long>(kestro::kCoalescing.count()),
      kestro::medianMs[1]);
  return std::system(("rm -rf '" + home + "'").c_str()) == 0 ? 0 : 1;
}
