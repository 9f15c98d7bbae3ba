/*
 * Builds a throwaway user desktop and wired network around the real client executable, then drives
 * that client from outside the way a user would. waitUntil polls while spinning the Qt event loop,
 * and sh runs shell commands. WiredLink builds a veth pair with ip, runs lldpd on the switch end
 * and can catch its first LLDP frame with tcpdump. Desktop makes a temporary home and runtime
 * directory, installs a recording xdg-open and starts each peer in dependency order. Client starts
 * the executable in Desktop's environment, finds its tray item on the watcher and drives its
 * exported dbusmenu over one named bus connection. The link must be up before startLldpd, and
 * startCapture must come before startLldpd, so that lldpd's first frame is caught.
 */
#include "ClientRoad.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "LldpdConfig.h"

namespace kestro::test {

// done() is checked before the deadline, so a predicate that already holds returns true even with
// a zero timeout. Each round processes events for at most 20 ms and then sleeps 10 ms, so a 15 s
// timeout allows roughly 500 polls.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout.count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

bool sh(const std::string& command) {
  // Any nonzero status from std::system counts as failure, including a shell that could not be
  // started.
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

bool enterPrivateNetwork() {
  // The lambda runs once per process, and later calls return its first result, so a failed first
  // attempt (for example when not root) is never retried.
  static const bool entered = [] {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
      return false;
    }
    return sh("ip link set lo up");
  }();
  return entered;
}

QString installCaptureHelper(const QString& dir) {
  const QString path = dir + "/kestro-lldp-capture";
  // QFile::copy refuses to overwrite an existing file, so a copy left from an earlier run is
  // removed first.
  QFile::remove(path);
  if (!QFile::copy(KESTRO_LLDP_CAPTURE_PATH, path)) return {};
  const std::string script = KESTRO_SOURCE_DIR "/src/lldp-capture/setup-capture-permissions.sh";
  if (!sh(script + " '" + path.toStdString() + "'")) return {};
  return path;
}

namespace {}  // namespace

// --- the wired link ---

WiredLink::WiredLink(const QString& workDir) : dir_(workDir) {
  // lldpcli runs as the set-user-id user _lldpd and must reach the socket in here.
  QFile::setPermissions(dir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                  QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                  QFile::ExeOther);
  // Deleting one end of a veth pair deletes its peer too, so this clears both lp0 and lp1 from an
  // earlier run; "; true" makes it succeed when neither exists.
  sh("ip link del lp0 2>/dev/null; true");
  // ok_ reflects only the creation of the pair; lp0 stays down until up() is called.
  ok_ =
      sh("ip link add lp0 type veth peer name lp1 && ip addr add 10.77.0.1/24 dev lp1 && "
         "ip link set lp1 up");
}

WiredLink::~WiredLink() {
  stopLldpd();
  if (tcpdump_.state() != QProcess::NotRunning) {
    tcpdump_.kill();
    tcpdump_.waitForFinished(5000);
  }
  // Removing lp0 also removes lp1, the switch side.
  sh("ip link del lp0 2>/dev/null; true");
}

bool WiredLink::up() {
  // The "replace" forms make up() repeatable after down(). The permanent neighbour entry gives the
  // client the gateway's MAC without ARP.
  return sh(
      "ip link set lp0 up && ip addr replace 10.77.0.2/24 dev lp0 && "
      "ip route replace default via 10.77.0.1 dev lp0 && "
      "ip neigh replace 10.77.0.1 lladdr " +
      gatewayMac() + " dev lp0 nud permanent");
}

namespace {

// lldpcli's answers (blank lines) stay out of the test's output.
int lldpcli(const QStringList& args, QByteArray* out = nullptr) {
  QProcess process;
  if (!out) process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start("lldpcli", args);
  // A 10 s timeout or a crash both return -1, which callers treat like a failing exit code.
  if (!process.waitForFinished(10000)) return -1;
  if (out) *out = process.readAllStandardOutput();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Frames lldpd has sent on the switch side.
int lldpFramesSent(const QString& socket) {
  QByteArray out;
  // Keyvalue output has one "key=value" per line. For example "lldp.lp1.tx.tx=4" followed by a
  // newline yields 4; a missing key or a failed lldpcli call yields -1.
  if (lldpcli({"-u", socket, "-f", "keyvalue", "show", "statistics"}, &out) != 0) return -1;
  const QByteArray key = "lldp.lp1.tx.tx=";
  const qsizetype at = out.indexOf(key);
  return at < 0 ? -1 : out.mid(at + key.size()).split('\n').constFirst().toInt();
}

}  // namespace

bool WiredLink::down() {
  return sh("ip link set lp0 down");
}

bool WiredLink::addAddress(const std::string& cidr) {
  return sh("ip addr add " + cidr + " dev lp0");
}

std::string WiredLink::gatewayMac() const {
  // Not from /sys: that shows the namespace it was mounted in, not this one.
  QProcess ip;
  ip.start("ip", {"-o", "link", "show", "lp1"});
  ip.waitForFinished(5000);
  const QString out = QString::fromUtf8(ip.readAllStandardOutput());
  const qsizetype at = out.indexOf("link/ether ");
  // "link/ether " is 11 characters, and the MAC after it is printed as 17 characters in the form
  // aa:bb:cc:dd:ee:ff. The result is empty when lp1 has no such field.
  return at < 0 ? std::string() : out.mid(at + 11, 17).toStdString();
}

bool WiredLink::startLldpd(const std::string& chassisMac) {
  stopLldpd();
  // The switch side keeps its MAC while lldpd runs; the client's gateway entry follows it when the
  // link is up already.
  if (!sh("ip link set lp1 address " + chassisMac)) return false;
  // This fails harmlessly while lp0 is not yet configured; up() later installs the entry with the
  // new MAC through gatewayMac().
  sh("ip neigh replace 10.77.0.1 lladdr " + chassisMac +
     " dev lp0 nud permanent 2>/dev/null; true");
  // The interval comes with lldpd's own start-up configuration, so that it holds from the first
  // frame; set by lldpcli while lldpd starts, it can leave lldpd announcing nothing.
  const QString config = writeLldpdConfig(dir_);
  // An empty path means the configuration could not be written, so lldpd is not started at all.
  if (config.isEmpty()) return false;
  // Now and then lldpd stays silent on the link from its start (its own counter stays at 0, and so
  // does the link's): a switch that announces nothing gets restarted.
  for (int attempt = 0; attempt < 3; ++attempt) {
    stopLldpd();
    // Each attempt gets a fresh socket name from serial_, so the wait below only sees the socket
    // of the lldpd just started and not one left by an earlier attempt.
    const QString socket = dir_ + QString("/lldpd-%1.socket").arg(++serial_);
    socket_ = socket;
    lldpdLog_.clear();
    // Merged channels let diagnosis() read lldpd's stderr through readAll().
    lldpd_.setProcessChannelMode(QProcess::MergedChannels);
    lldpd_.start("lldpd", {"-d", "-I", "lp1", "-u", socket, "-O", config});
    if (!lldpd_.waitForStarted(5000)) return false;
    // lldpcli, and so lldpFramesSent, can only query lldpd once this socket exists.
    if (!waitUntil([&] { return QFile::exists(socket); }, 10s)) return false;
    // Three frames within five seconds: the one-second interval holds.
    if (waitUntil([&] { return lldpFramesSent(socket) >= 3; }, 5s)) return true;
    std::fprintf(stderr, "lldpd does not announce every second on lp1; starting it again\n");
  }
  // After three silent attempts the last lldpd is left running, and the caller gets false.
  return false;
}

void WiredLink::stopLldpd() {
  if (lldpd_.state() == QProcess::NotRunning) return;
  lldpd_.terminate();
  // SIGTERM first, then SIGKILL if lldpd has not exited after 5 s.
  if (!lldpd_.waitForFinished(5000)) {
    lldpd_.kill();
    lldpd_.waitForFinished(5000);
  }
}

bool WiredLink::startCapture() {
  // The capture file shares serial_ with the socket names, so every file in dir_ gets a distinct
  // number.
  pcap_ = dir_ + QString("/lldp-%1.pcap").arg(++serial_);
  tcpdump_.start("tcpdump",
                 {"-i", "lp1", "-c", "1", "-U", "-Z", "root", "-w", pcap_, "ether proto 0x88cc"});
  if (!tcpdump_.waitForStarted(5000)) return false;
  tcpdumpLog_.clear();
  // tcpdump prints "listening on …" to stderr once it captures. The text can arrive in pieces, so
  // it is accumulated in tcpdumpLog_, where diagnosis() also finds it.
  return waitUntil(
      [&] { return (tcpdumpLog_ += tcpdump_.readAllStandardError()).contains("listening"); }, 10s);
}

std::string WiredLink::diagnosis() {
  QProcess ip;
  ip.start("ip", {"-s", "link", "show"});
  ip.waitForFinished(5000);
  QProcess lldpcli;
  lldpcli.setProcessChannelMode(QProcess::MergedChannels);
  lldpcli.start("lldpcli", {"-u", socket_, "show", "interfaces"});
  lldpcli.waitForFinished(5000);
  // Output not yet read from lldpd and tcpdump is added to the logs, so the report holds
  // everything either has printed.
  lldpdLog_ += lldpd_.readAll();
  tcpdumpLog_ += tcpdump_.readAllStandardError();
  return QString("links:\n%1lldpd (%2):\n%3lldpcli:\n%4tcpdump (%5, exit %6):\n%7")
      .arg(QString::fromUtf8(ip.readAllStandardOutput()))
      .arg(lldpd_.state() == QProcess::Running ? "running" : "not running")
      .arg(QString::fromUtf8(lldpdLog_), QString::fromUtf8(lldpcli.readAll()))
      .arg(tcpdump_.state() == QProcess::Running ? "running" : "not running")
      .arg(tcpdump_.exitCode())
      .arg(QString::fromUtf8(tcpdumpLog_))
      .toStdString();
}

QByteArray WiredLink::capturedFrame(std::chrono::milliseconds timeout) {
  // tcpdump exits after its one frame, so waiting for exit means the pcap file is complete before
  // it is parsed. The result is empty on timeout or when the file holds no frame.
  if (!waitUntil([&] { return tcpdump_.state() == QProcess::NotRunning; }, timeout)) return {};
  const std::vector<QByteArray> frames = pcapFrames(pcap_);
  return frames.empty() ? QByteArray() : frames.front();
}

// --- the desktop ---

namespace {
// xdg-open replacement: it appends its first argument to opened.txt beside itself in bin, which
// openedUrls() reads back.
const char* const kUrlHandler = R"(#!/bin/sh
# Stands in for the desktop's browser: records what the client opens.
printf '%s\n' "$1" >> "$(dirname "$0")/opened.txt"
)";
}  // namespace

Desktop::Desktop() {
  // Without a temporary directory nothing else is set up, and ok() reports the error.
  if (!work_.isValid()) {
    error_ = "no temp dir";
    return;
  }
  home_ = work_.filePath("home");
  runtime_ = work_.filePath("runtime");
  for (const QString& dir : {home_ + "/.config", home_ + "/.local/share", home_ + "/.cache",
                             home_ + "/Documents", runtime_, work_.filePath("bin")}) {
    QDir().mkpath(dir);
  }
  // The runtime directory is made owner-only (0700), as the XDG base directory rules require of
  // XDG_RUNTIME_DIR.
  QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile handler(work_.filePath("bin/xdg-open"));
  handler.open(QIODevice::WriteOnly);
  handler.write(kUrlHandler);
  handler.close();
  // The handler must be executable, because the client finds it through both BROWSER and PATH.
  handler.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // Only the first failure is kept in error_. Each step below returns on failure, so later peers
  // are not started and their pointers stay null; the accessors dereference them and are usable
  // only when ok().
  auto check = [this](const PeerProcess& peer, const char* name) {
    if (!peer.ok() && error_.isEmpty()) error_ = QString(name) + ": " + peer.error();
    return peer.ok();
  };
  xvfb_ = std::make_unique<Xvfb>();
  if (!check(*xvfb_, "Xvfb")) return;
  session_ = std::make_unique<PrivateBus>();
  if (!check(*session_, "session bus")) return;
  system_ = std::make_unique<PrivateBus>();
  if (!check(*system_, "system bus")) return;
  // The watcher, the notification mock and the keyring all live on the session bus, so they come
  // after it; logind comes after the system bus.
  watcher_ = std::make_unique<StatusNotifierWatcher>(*session_);
  if (!check(*watcher_, "watcher")) return;
  notifications_ =
      std::make_unique<DbusMock>(*session_, "notification_daemon", "org.freedesktop.Notifications",
                                 false, R"({"capabilities": "body actions"})");
  if (!check(*notifications_, "notifications")) return;
  logind_ = std::make_unique<DbusMock>(*system_, "logind", "org.freedesktop.login1", true);
  if (!check(*logind_, "logind")) return;
  keyring_ = std::make_unique<Keyring>(*session_, runtime_);
  if (!check(*keyring_, "keyring")) return;
  server_ = std::make_unique<RefServer>();
}

QProcessEnvironment Desktop::clientEnvironment(const QString& captureHelper) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With the platform and Wayland variables removed, Qt in the client falls back to X11 on the
  // Xvfb display set below.
  env.remove("QT_QPA_PLATFORM");
  env.remove("WAYLAND_DISPLAY");
  env.insert("DISPLAY", xvfb_->display());
  env.insert("DBUS_SESSION_BUS_ADDRESS", session_->address());
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", system_->address());
  env.insert("XDG_RUNTIME_DIR", runtime_);
  env.insert("HOME", home_);
  env.insert("XDG_CONFIG_HOME", home_ + "/.config");
  env.insert("XDG_DATA_HOME", home_ + "/.local/share");
  env.insert("XDG_CACHE_HOME", home_ + "/.cache");
  env.insert("XDG_CURRENT_DESKTOP", "");
  env.insert("BROWSER", work_.filePath("bin/xdg-open"));
  // bin comes first on PATH, so the recording xdg-open is found before any system one.
  env.insert("PATH", work_.filePath("bin") + ":" + env.value("PATH"));
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server_->caFile()));
  env.insert("KESTRO_LLDP_CAPTURE", captureHelper);
  return env;
}

QDBusConnection Desktop::connection(const PrivateBus& bus, const QString& name) const {
  // connectToBus returns the existing connection when one of that name is open already, so
  // repeated calls with "road-notices" share one connection.
  QDBusConnection c = QDBusConnection::connectToBus(bus.address(), name);
  return c;
}

std::vector<Notice> Desktop::notices() {
  return recordedNotices(connection(*session_, "road-notices"));
}

void Desktop::clearNotices() {
  QDBusConnection bus = connection(*session_, "road-notices");
  // ClearCalls empties the mock's record of calls, so notices() then sees only notifications sent
  // after this point.
  bus.call(QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                          "/org/freedesktop/Notifications",
                                          "org.freedesktop.DBus.Mock", "ClearCalls"),
           QDBus::Block, 5000);
}

bool Desktop::clickNotice(uint id) {
  QDBusConnection bus = connection(*session_, "road-notices");
  auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                             "/org/freedesktop/Notifications",
                                             "org.freedesktop.DBus.Mock", "EmitSignal");
  // EmitSignal takes the interface, the signal name, a D-Bus signature and the arguments. "us" is
  // the notification id and the action key, here the "default" action.
  call << QString("org.freedesktop.Notifications") << QString("ActionInvoked") << QString("us")
       << QVariantList{QVariant::fromValue(id), QString("default")};
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

bool Desktop::prepareForSleep(bool sleeping) {
  QDBusConnection bus = connection(*system_, "road-logind");
  auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                             "org.freedesktop.DBus.Mock", "EmitSignal");
  // The "b" signature carries the single boolean of PrepareForSleep.
  call << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep") << QString("b")
       << QVariantList{QVariant(sleeping)};
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

QStringList Desktop::openedUrls() const {
  QFile file(work_.filePath("bin/opened.txt"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // One URL per line; no file yet means the client has opened nothing.
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool Desktop::storeSetting(const QString& key, const QString& value) {
  // This is the kestro/kestro.ini under the XDG_CONFIG_HOME that clientEnvironment() gives the
  // client.
  QSettings settings(home_ + "/.config/kestro/kestro.ini", QSettings::IniFormat);
  settings.setValue(key, value);
  settings.sync();
  return settings.status() == QSettings::NoError;
}

QString Desktop::clientLogs() const {
  QString text;
  // Every file under logs is concatenated in iterator order, which is not sorted by name or time.
  QDirIterator files(home_ + "/Documents/logs", QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
  }
  return text;
}

bool Desktop::xdotool(const QStringList& args) const {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", xvfb_->display());
  process.setProcessEnvironment(env);
  process.start("xdotool", args);
  // xdotool is killed if it hangs for 15 s, and that counts as failure.
  if (!process.waitForFinished(15000)) {
    process.kill();
    process.waitForFinished(2000);
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString Desktop::shownWindow(const QString& title) const {
  const QStringList windows =
      kestro::test::shownWindows(xvfb_->display(), {"--name", "^" + title + "$"});
  return windows.isEmpty() ? QString() : windows.last();
}

bool Desktop::windowShown(const QString& title) const {
  return !shownWindow(title).isEmpty();
}

bool Desktop::typeIntoDialog(const QString& title, const QString& text) {
  QString window;
  // The lambda stores the window id it found, so the id is available after the wait.
  if (!waitUntil([&] { return !(window = shownWindow(title)).isEmpty(); }, 10s)) return false;
  // No window manager here: the test gives the dialog the keyboard itself.
  if (!xdotool({"windowfocus", "--sync", window})) return false;
  // The predicate never holds, so this is a 300 ms pause that keeps processing events.
  waitUntil([] { return false; }, 300ms);
  // If typing into the window id fails, the text is typed into whatever window has focus, which
  // windowfocus has just set.
  return xdotool({"type", "--delay", "15", "--window", window, text}) ||
         xdotool({"type", "--delay", "15", text});
}

bool Desktop::pressLastButton(const QString& title) {
  // Shift+Tab moves backwards from the first field to the last widget in the focus chain, and
  // space presses it.
  return pressKeys(title, {"shift+Tab", "space"});
}

bool Desktop::pressKeys(const QString& title, const QStringList& keys) {
  const QString window = shownWindow(title);
  if (window.isEmpty()) return false;
  if (!xdotool({"windowfocus", "--sync", window})) return false;
  return xdotool(QStringList{"key", "--delay", "50"} + keys);
}

// --- the client ---

Client::Client(Desktop& desktop, const QString& captureHelper, const QStringList& args)
    : desktop_(desktop),
      connectionName_("road-client-" + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
  // Counting the items already registered lets waitForTray() accept only an item added after this
  // client started.
  itemsBefore_ = static_cast<int>(desktop_.watcher().registeredItems().size());
  process_.setProcessEnvironment(desktop.clientEnvironment(captureHelper));
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(KESTRO_CLIENT_PATH, args);
  // A failed start is not reported here; it shows later through state() or failed waits.
  process_.waitForStarted(5000);
}

Client::~Client() {
  stop();
  // Drops the named connection that menu() and click() open, so the next Client starts with its
  // own.
  QDBusConnection::disconnectFromBus(connectionName_);
}

void Client::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString Client::output() {
  output_ += QString::fromUtf8(process_.readAll());
  return output_;
}

QString Client::state() {
  if (process_.state() == QProcess::NotRunning) {
    return QString("ended: %1, status %2\n")
        .arg(process_.exitStatus() == QProcess::NormalExit ? "exit" : "crash")
        .arg(process_.exitCode());
  }
  const QString pid = QString::number(process_.processId());
  QString text = "running as " + pid + "\n";
  // With gdb, the running client's threads are backtraced; otherwise each thread's wait channel is
  // read from /proc.
  if (!QStandardPaths::findExecutable("gdb").isEmpty()) {
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start("gdb", {"-batch", "-p", pid, "-ex", "thread apply all bt 20"});
    gdb.waitForFinished(30000);
    return text + QString::fromUtf8(gdb.readAll());
  }
  for (const QString& task :
       QDir("/proc/" + pid + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile wchan("/proc/" + pid + "/task/" + task + "/wchan");
    wchan.open(QIODevice::ReadOnly);
    text += "thread " + task + " waits in " + QString::fromUtf8(wchan.readAll()) + "\n";
  }
  return text;
}

bool Client::waitForTray(std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        const QStringList items = desktop_.watcher().registeredItems();
        if (items.size() <= itemsBefore_) return false;
        // The newest registration is taken to be this client's item.
        item_ = items.back();
        return true;
      },
      timeout);
}

std::optional<MenuNode> Client::menu() {
  if (item_.isEmpty()) return std::nullopt;
  QDBusConnection bus =
      QDBusConnection::connectToBus(desktop_.sessionBus().address(), connectionName_);
  auto call =
      QDBusMessage::createMethodCall(item_, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
  // GetLayout(parentId 0 = root, recursionDepth -1 = all levels, no property filter). The reply is
  // (revision, layout), so argument 1 holds the layout.
  call << 0 << -1 << QStringList();
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
    return std::nullopt;
  }
  return readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
}

bool Client::waitForMenu(const std::function<bool(const QStringList&)>& wanted,
                         std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        const auto root = menu();
        // An empty menu never counts as ready, even if `wanted` would accept no labels.
        return root && !root->children.empty() && wanted(visibleLabels(*root));
      },
      timeout);
}

bool Client::click(const QString& label) {
  const auto root = menu();
  if (!root) return false;
  // Only top-level entries are searched, and the first visible entry with exactly this label is
  // clicked.
  for (const MenuNode& node : root->children) {
    if (node.label() != label || !node.visible()) continue;
    QDBusConnection bus =
        QDBusConnection::connectToBus(desktop_.sessionBus().address(), connectionName_);
    auto call =
        QDBusMessage::createMethodCall(item_, "/MenuBar", "com.canonical.dbusmenu", "Event");
    // The dbusmenu Event arguments: item id, event name, event data as a variant, and a timestamp.
    call << node.id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }
  return false;
}

long procStatus(qint64 pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // atol skips the spaces after the prefix and stops at the unit; for example "VmRSS:    12345
    // kB" gives 12345.
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  // -1 when the field is absent or the process's status file cannot be read.
  return -1;
}

int captureHelpersRunning(const QString& helper) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  // /proc/<pid>/exe points to the resolved path, so the helper's path is resolved too before
  // comparing.
  const std::string wanted = QFileInfo(helper).canonicalFilePath().toStdString();
  while (dirent* e = readdir(proc)) {
    // Names in /proc that are not numbers yield 0 and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not add a terminator, so the string is built from the returned length n.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != wanted) continue;
    // Zombies have no exe link; whatever is left runs.
    ++count;
  }
  closedir(proc);
  return count;
}

}  // namespace kestro::test
