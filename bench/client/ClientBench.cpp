// The client's own figures, measured on the real kestro executable with the end-to-end peers:
// time to the tray icon, memory before and after 1000 link flaps, wakeups while idle, capture
// helpers left and reports sent for the flaps. Needs root (network namespace, lldpd).
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <set>

#include "ClientRoad.h"

using namespace kestro::test;

namespace {

const std::string kReport = "POST /kestro-service/locations/discover";

// A home of its own, so that the client's settings, logs and keyring never touch the user's.
bool isolateHome(const QTemporaryDir& home) {
  if (!home.isValid()) return false;
  setenv("HOME", home.path().toUtf8().constData(), 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const QString dir = home.path() + "/" + var;
    QDir().mkpath(dir);
    setenv(var, dir.toUtf8().constData(), 1);
  }
  return true;
}

void pause(std::chrono::milliseconds time) {
  waitUntil([] { return false; }, time);
}

// Milliseconds from exec to the item registered with the watcher.
double timeToTray(Desktop& desktop, const QString& helper) {
  QElapsedTimer clock;
  clock.start();
  Client client(desktop, helper, {});
  const bool shown = client.waitForTray(10s);
  const double ms = clock.nsecsElapsed() / 1e6;
  client.stop();
  return shown ? ms : -1;
}

// Registers the client as a user does: host in the settings, Register, the code, Open.
bool registerClient(Desktop& desktop, Client& client) {
  RefServer& server = desktop.server();
  const char* email = "bench@example.com";
  if (!client.waitForTray()) return false;
  if (!desktop.typeIntoDialog("Settings", QString::fromStdString(server.baseUrl())) ||
      !desktop.pressLastButton("Settings")) {
    return false;
  }
  if (!client.waitForMenu([](const QStringList& l) { return l.contains("Register"); }))
    return false;
  server.clearOverrides();
  if (!client.click("Register") || !desktop.typeIntoDialog("Device Registration", email) ||
      !desktop.pressLastButton("Device Registration")) {
    return false;
  }
  std::string code;
  if (!waitUntil([&] { return !(code = server.verificationCodeFor(email)).empty(); })) return false;
  pause(1s);
  return desktop.typeIntoDialog("Device Registration", QString::fromStdString(code)) &&
         desktop.pressLastButton("Device Registration") &&
         client.waitForMenu([](const QStringList& l) { return l.contains("Open"); });
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is measured, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QTemporaryDir home;
  if (!isolateHome(home)) return 1;
  QCoreApplication app(argc, argv);
  if (geteuid() != 0) {
    std::printf("client_bench: needs root (network namespace, lldpd); skipped\n");
    return 0;
  }
  if (!enterPrivateNetwork()) return 1;
  Desktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "client_bench: %s\n", qPrintable(desktop.error()));
    return 1;
  }
  QTemporaryDir tools;
  const QString helper = installCaptureHelper(tools.path());
  WiredLink link(desktop.workDir());
  if (helper.isEmpty() || !link.ok() || !link.up() || !link.startLldpd("02:00:00:00:cc:03")) {
    std::fprintf(stderr, "client_bench: no wired link with an LLDP peer\n");
    return 1;
  }

  std::vector<double> trayTimes;
  for (int i = 0; i < 5; ++i) trayTimes.push_back(timeToTray(desktop, helper));
  std::sort(trayTimes.begin(), trayTimes.end());
  std::printf("exec to tray icon registered: median %.1f ms, worst %.1f ms (target < 300 ms)\n",
              trayTimes[2], trayTimes[4]);

  RefServer& server = desktop.server();
  server.setOverride("POST /auth-service/login/device", Override::withStatus(401));
  // LLDP on: every flap that brings the link up looks for the switch with the capture helper.
  if (!desktop.storeSetting("lldpTimeput", "1")) return 1;
  QElapsedTimer sinceStart;
  sinceStart.start();
  Client client(desktop, helper, {"--startup-delay", "2"});
  if (!registerClient(desktop, client) ||
      !waitUntil([&] { return !server.requestsTo(kReport).empty(); }, 30s)) {
    std::fprintf(stderr, "client_bench: the client did not register and report\n%s\n",
                 qPrintable(client.output()));
    return 1;
  }
  // Idle means after start-up's own waits too: the first path's one-minute LLDP wait, whose search
  // the start-up search replaced, ends with a look at the snapshot.
  pause(std::max(3000ms, 70000ms - std::chrono::milliseconds(sinceStart.elapsed())));
  const long rssStart = procStatus(client.pid(), "VmRSS");
  std::printf("resident memory after start-up: %.1f MB (target < 40 MB)\n", rssStart / 1024.0);

  const long switchesBefore = procStatus(client.pid(), "voluntary_ctxt_switches");
  pause(60s);
  const long idleSwitches = procStatus(client.pid(), "voluntary_ctxt_switches") - switchesBefore;
  std::printf(
      "voluntary context switches of the idle client over 60 s: %ld (target: none beyond "
      "the steady location update)\n",
      idleSwitches);

  server.clearRequests();
  QElapsedTimer flapClock;
  flapClock.start();
  for (int i = 0; i < 1000; ++i) {
    link.down();
    QCoreApplication::processEvents();
    link.up();
    QCoreApplication::processEvents();
  }
  const double flapSeconds = flapClock.elapsed() / 1000.0;
  pause(10s);
  const long rssAfter = procStatus(client.pid(), "VmRSS");
  std::printf(
      "resident memory after 1000 link flaps (%.1f s): %.1f MB, growth %.2f MB (targets "
      "< 40 MB, growth < 1 MB)\n",
      flapSeconds, rssAfter / 1024.0, (rssAfter - rssStart) / 1024.0);
  std::printf("capture helpers left after the flaps: %d (target 0)\n",
              captureHelpersRunning(helper));
  const auto reports = server.requestsTo(kReport);
  std::set<std::string> distinct;
  for (const auto& r : reports) distinct.insert(r.body);
  std::printf(
      "reports sent for the flaps: %zu, distinct snapshots among them: %zu (target: one "
      "per distinct snapshot)\n",
      reports.size(), distinct.size());
  QElapsedTimer exitClock;
  exitClock.start();
  client.stop();
  std::printf("SIGTERM to exit after the run above: %.1f ms (target < 200 ms)\n",
              exitClock.nsecsElapsed() / 1e6);
  return 0;
}
