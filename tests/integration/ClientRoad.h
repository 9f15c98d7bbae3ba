#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopPeers.h"
#include "PcapFrames.h"
#include "refserver/RefServer.h"

// The installed client as a user meets it, for the end-to-end test and the client's benchmark:
// the real kestro executable with every peer started here. Needs root (network namespace,
// lldpd, tcpdump); nothing here uses GoogleTest, so that the benchmark can use it as well.
namespace kestro::test {

using namespace std::chrono_literals;

// Spins the event loop until `done` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);

// Runs a shell command; false (and a line on stderr) when it fails.
bool sh(const std::string& command);

// Moves this process (every thread created from now on and every child) into a network namespace
// of its own, once; loopback up. False when not root or the kernel refuses.
bool enterPrivateNetwork();

// The capture helper of the build tree copied to `dir` as an installation sets it up: group
// kestro_bpf, mode 0750, cap_net_raw. Returns its path, "" on failure.
QString installCaptureHelper(const QString& dir);

// The wired link of the client: veth "lp0" (the client's, 10.77.0.2/24, default route through
// 10.77.0.1) and "lp1" (the switch side, where lldpd announces itself).
class WiredLink {
public:
  static constexpr const char* kClientSide = "lp0";
  static constexpr const char* kGateway = "10.77.0.1";
  static constexpr const char* kClientAddress = "10.77.0.2";

  explicit WiredLink(const QString& workDir);
  ~WiredLink();
  bool ok() const { return ok_; }

  // The client side up with its address, default route and the gateway's neighbour entry.
  bool up();
  // The client side down: no carrier, no default route.
  bool down();
  // A further address on the client side (a change the client should report).
  bool addAddress(const std::string& cidr);

  // lldpd on the switch side with `chassisMac` as the switch side's MAC (lldpd takes its chassis
  // id from it), announcing every second. Stops an earlier one. Start it once the link is up:
  // lldpd can miss the carrier that a link gains while it starts, and then never sends on it.
  bool startLldpd(const std::string& chassisMac);
  void stopLldpd();
  // tcpdump on the switch side keeping the first LLDP frame lldpd sends; start it before lldpd,
  // whose first frame comes at once. capturedFrame() waits for it.
  bool startCapture();
  QByteArray capturedFrame(std::chrono::milliseconds timeout = 20s);
  // The state of the links, lldpd and tcpdump, for failure messages.
  std::string diagnosis();
  std::string gatewayMac() const;

private:
  QString dir_;
  QProcess lldpd_;
  QProcess tcpdump_;
  QString pcap_;
  QString socket_;
  QByteArray lldpdLog_;
  QByteArray tcpdumpLog_;
  bool ok_ = false;
  int serial_ = 0;
};

// Every desktop and server peer of the client: Xvfb, a session bus with a panel's
// StatusNotifierWatcher, a notification daemon (with actions) and an unlocked keyring, a system
// bus with logind, the reference server, and a URL handler that records what the client opens.
class Desktop {
public:
  Desktop();
  bool ok() const { return error_.isEmpty(); }
  const QString& error() const { return error_; }

  RefServer& server() { return *server_; }
  PrivateBus& sessionBus() { return *session_; }
  StatusNotifierWatcher& watcher() { return *watcher_; }
  const QString& home() const { return home_; }
  QString workDir() const { return work_.path(); }

  // The environment the client starts in.
  QProcessEnvironment clientEnvironment(const QString& captureHelper) const;

  std::vector<Notice> notices();
  void clearNotices();
  // Clicks notification `id` as the notification server's user would.
  bool clickNotice(uint id);
  // logind announces sleep (true) or wake (false).
  bool prepareForSleep(bool sleeping);
  // Addresses the client asked the desktop to open, in order.
  QStringList openedUrls() const;
  // Writes `key` into the client's settings file (before it starts).
  bool storeSetting(const QString& key, const QString& value);
  // What the client wrote to its log files so far.
  QString clientLogs() const;

  // Types into the window titled `title` on this X server and presses the button that Shift+Tab
  // reaches from its first field (the last one in its focus chain).
  bool typeIntoDialog(const QString& title, const QString& text);
  bool pressLastButton(const QString& title);
  // Presses `keys` (xdotool key names, e.g. "Tab", "shift+Tab") in the window titled `title`.
  bool pressKeys(const QString& title, const QStringList& keys);
  bool windowShown(const QString& title) const;

private:
  QDBusConnection connection(const PrivateBus& bus, const QString& name) const;
  bool xdotool(const QStringList& args) const;
  // The last window titled `title` that is shown; empty when none is.
  QString shownWindow(const QString& title) const;

  QTemporaryDir work_;
  QString home_;
  QString runtime_;
  QString error_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  std::unique_ptr<DbusMock> notifications_;
  std::unique_ptr<DbusMock> logind_;
  std::unique_ptr<Keyring> keyring_;
  std::unique_ptr<RefServer> server_;
};

// The kestro executable, started like a session starts it, driven through its exported menu.
class Client {
public:
  Client(Desktop& desktop, const QString& captureHelper, const QStringList& args);
  ~Client();

  QProcess& process() { return process_; }
  qint64 pid() const { return process_.processId(); }
  // Everything it printed so far.
  QString output();
  // Whether it runs, how it ended, and where its threads wait (gdb's backtraces where gdb is
  // installed), for failure messages.
  QString state();
  // Waits until its item registered with the panel's watcher.
  bool waitForTray(std::chrono::milliseconds timeout = 15s);
  std::optional<MenuNode> menu();
  // Waits until the menu's visible labels satisfy `wanted`.
  bool waitForMenu(const std::function<bool(const QStringList&)>& wanted,
                   std::chrono::milliseconds timeout = 20s);
  bool click(const QString& label);
  // Ends it (SIGTERM) when still running.
  void stop();

private:
  Desktop& desktop_;
  QProcess process_;
  QString item_;
  QString output_;
  QString connectionName_;
  int itemsBefore_ = 0;
};

// Resident set (kB) and voluntary context switches of a process, from /proc/<pid>/status.
long procStatus(qint64 pid, const char* field);
// Processes running the capture helper at `helper`, whoever started them.
int captureHelpersRunning(const QString& helper);

}  // namespace kestro::test
