// Refresh and path-change costs, measured in a network namespace of their own with 16 veth
// interfaces (root only):
//   - one refresh over rtnetlink (gateway MAC, active addresses, wired-interface list) against
//     the same facts gathered one shell process per query, as the original tools did;
//   - a path change from the kernel's event to the change handler, beyond the coalescing window;
//   - the same with 100 container links (address-less veth ends) added, the handler choosing the
//     links to search for LLDP as the network-change handler does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "netdisco/NetworkStatusMonitor.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/ShellUtils.h"
#include "support/TempHome.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kInterfaces = 16;
constexpr int kContainerLinks = 100;
constexpr auto kCoalescing = 50ms;
pid_t peerHolder = -1;

// Output of one "/bin/bash -c" command, as the shell runner did it.
std::string shell(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// 16 veth interfaces here, their peers in a second namespace held by a sleeping child.
bool setUpNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  peerHolder = fork();
  if (peerHolder == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    execlp("sleep", "sleep", "infinity", nullptr);
    _exit(1);
  }
  // Wait until the child is in its own namespace.
  std::string self = "/proc/self/ns/net", peer = "/proc/" + std::to_string(peerHolder) + "/ns/net";
  char a[64] = {}, b[64] = {};
  for (int i = 0; i < 1000; ++i) {
    readlink(self.c_str(), a, sizeof a - 1);
    readlink(peer.c_str(), b, sizeof b - 1);
    if (std::string(a) != b && std::string(b).starts_with("net:")) break;
    usleep(1000);
  }
  std::string ns = std::to_string(peerHolder);
  bool ok = run("ip link set lo up");
  for (int i = 0; ok && i < kInterfaces; ++i) {
    std::string n = std::to_string(i);
    ok = run("ip link add veth" + n + " type veth peer name peer" + n + " netns " + ns) &&
         run("nsenter -t " + ns + " -n ip link set peer" + n + " up") &&
         run("ip link set veth" + n + " up") && run("ip addr add 10.9." + n + ".2/24 dev veth" + n);
  }
  return ok && run("ip route add default via 10.9.0.1 dev veth0") &&
         run("ip neigh replace 10.9.0.1 lladdr 02:00:5e:00:00:01 dev veth0 nud permanent");
}

void BM_RefreshNetlink(benchmark::State& state) {
  for (auto _ : state) {
    auto mac = kestro::getGateWayMacAddress();
    auto addresses = kestro::listActiveInterfaceAddresses();
    auto wired = kestro::listNetworkInterfaces(true);
    if (!mac || addresses.size() < kInterfaces || wired.size() != kInterfaces) {
      state.SkipWithError("refresh did not see the namespace");
      break;
    }
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_RefreshNetlink)->Unit(benchmark::kMicrosecond);

void BM_GatewayMac(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestro::getGateWayMacAddress());
}
BENCHMARK(BM_GatewayMac)->Unit(benchmark::kMicrosecond);
void BM_ActiveAddresses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestro::listActiveInterfaceAddresses());
}
BENCHMARK(BM_ActiveAddresses)->Unit(benchmark::kMicrosecond);
void BM_WiredInterfaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestro::listNetworkInterfaces(true));
}
BENCHMARK(BM_WiredInterfaces)->Unit(benchmark::kMicrosecond);

void BM_RefreshOneProcessPerQuery(benchmark::State& state) {
  for (auto _ : state) {
    std::string route = shell("ip route show default");
    auto via = route.find("via ");
    std::string gateway = via == std::string::npos ? "" : route.substr(via + 4);
    gateway = gateway.substr(0, gateway.find(' '));
    std::string neigh = shell("ip neigh show " + gateway);
    int up = 0;
    for (int i = 0; i < kInterfaces; ++i) {
      up += shell("ip -o link show veth" + std::to_string(i)).find("state UP") != std::string::npos;
    }
    if (neigh.find("lladdr") == std::string::npos || up != kInterfaces) {
      state.SkipWithError("shell queries did not see the namespace");
      break;
    }
  }
}
BENCHMARK(BM_RefreshOneProcessPerQuery)->Unit(benchmark::kMillisecond)->Iterations(50);

// Adds or removes an address of veth15 with one netlink request: the kernel event that starts a
// path change.
bool setAddress(nl_sock* sock, bool add) {
  rtnl_addr* addr = rtnl_addr_alloc();
  nl_addr* local = nullptr;
  nl_addr_parse("10.99.0.2/24", AF_INET, &local);
  rtnl_addr_set_ifindex(addr, static_cast<int>(if_nametoindex("veth15")));
  rtnl_addr_set_local(addr, local);
  bool ok = (add ? rtnl_addr_add(sock, addr, 0) : rtnl_addr_delete(sock, addr, 0)) == 0;
  nl_addr_put(local);
  rtnl_addr_put(addr);
  return ok;
}

// 100 veth ends as a container host has them: up, no address, their peers in the second
// namespace.
bool addContainerLinks() {
  std::string ns = std::to_string(peerHolder);
  bool ok = true;
  for (int i = 0; ok && i < kContainerLinks; ++i) {
    std::string n = std::to_string(i);
    ok = run("ip link add ct" + n + " type veth peer name cp" + n + " netns " + ns) &&
         run("nsenter -t " + ns + " -n ip link set cp" + n + " up") &&
         run("ip link set ct" + n + " up");
  }
  // Their carriers and link-local addresses settle before the measurement.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return ok;
}

std::size_t lldpLinksChosen = 0;

// Each iteration: the kernel's event to the end of the handler, less the coalescing window.
void measurePathChanges(benchmark::State& state, const std::function<void()>& handler) {
  kestro::NetworkStatusMonitor monitor(kCoalescing);
  int calls = 0;
  monitor.startMonitoring([&](kestro::NetworkStatusMonitor&) {
    ++calls;
    handler();
  });
  auto waitForCall = [&](int target) {
    QElapsedTimer deadline;
    deadline.start();
    while (calls < target && deadline.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return calls >= target;
  };
  if (!waitForCall(1)) {
    state.SkipWithError("no initial path");
    return;
  }
  nl_sock* sock = nl_socket_alloc();
  nl_connect(sock, NETLINK_ROUTE);
  bool add = false;
  for (auto _ : state) {
    int target = calls + 1;
    add = !add;
    auto start = std::chrono::steady_clock::now();
    if (!setAddress(sock, add) || !waitForCall(target)) {
      state.SkipWithError("no path change");
      break;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() - std::chrono::duration<double>(kCoalescing).count());
  }
  nl_socket_free(sock);
}

void BM_PathChangeBeyondCoalescing(benchmark::State& state) {
  measurePathChanges(state, [] {});
}
BENCHMARK(BM_PathChangeBeyondCoalescing)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

void BM_NetworkChangeWithContainerLinks(benchmark::State& state) {
  static const bool added = addContainerLinks();
  if (!added) {
    state.SkipWithError("cannot add the container links");
    return;
  }
  measurePathChanges(state, [] { lldpLinksChosen = kestro::listLldpInterfaces().size(); });
}
BENCHMARK(BM_NetworkChangeWithContainerLinks)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / unitsPerSecond(r);
    }
  }
  std::map<std::string, double> seconds;

private:
  static double unitsPerSecond(const Run& r) {
    switch (r.time_unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMicrosecond: return 1e6;
      case benchmark::kMillisecond: return 1e3;
      default: return 1;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  kestro::test::TempHome home;  // settings and log files stay out of the real home
  if (home.path().empty()) return 1;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "netdisco_bench needs root: it builds a network namespace of its own\n");
    return 0;
  }
  if (!setUpNamespace()) {
    std::fprintf(stderr, "cannot set up the benchmark namespace\n");
    if (peerHolder > 0) kill(peerHolder, SIGKILL);
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kill(peerHolder, SIGKILL);
  waitpid(peerHolder, nullptr, 0);

  auto& s = reporter.seconds;
  auto has = [&](const char* n) { return s.count(n) > 0; };
  if (has("BM_RefreshNetlink")) {
    std::printf("\nrefresh over rtnetlink: %.1f us (target < 1000 us)\n",
                s["BM_RefreshNetlink"] * 1e6);
  }
  if (has("BM_RefreshNetlink") && has("BM_RefreshOneProcessPerQuery/iterations:50")) {
    std::printf("one process per query / rtnetlink: %.0fx (target >= 100x)\n",
                s["BM_RefreshOneProcessPerQuery/iterations:50"] / s["BM_RefreshNetlink"]);
  }
  for (const auto& [name, secs] : s) {
    if (name.starts_with("BM_PathChangeBeyondCoalescing")) {
      std::printf("path change beyond the %lld ms window: %.0f us (target < 2000 us)\n",
                  static_cast<long long>(kCoalescing.count()), secs * 1e6);
    }
    if (name.starts_with("BM_NetworkChangeWithContainerLinks")) {
      std::printf(
          "network change with %d container links, LLDP links chosen, beyond the window: "
          "%.0f us; LLDP searched on %zu of %d up wired links\n",
          kContainerLinks, secs * 1e6, lldpLinksChosen, kInterfaces + kContainerLinks);
    }
  }
  return 0;
}
